#pragma once
// The curve constants as integers, for the edges where outside integers meet the fixed-width core.

#include <string_view>

#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"

namespace crypto::sm2::detail {

inline constexpr std::string_view kHexP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
inline constexpr std::string_view kHexN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
inline constexpr std::string_view kHexB = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
inline constexpr std::string_view kHexGx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
inline constexpr std::string_view kHexGy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

const BigInt& prime();
const BigInt& order();

// RandomGeneration "random source failed": the source handed in could not deliver.
inline Sm2Error random_failure() { return Sm2Error::make(Sm2Error::Kind::RandomGeneration, "random source failed"); }

// A fault that the stored data cannot trigger: the process ends with `message` on standard error.
[[noreturn]] void internal_fault(std::string_view message);

}  // namespace crypto::sm2::detail
