#pragma once
// RSA on the token through a driver's RSA table (RsaOps): signing with a container's pair (SHA-256,
// PKCS#1 v1.5 DigestInfo), verification and the raw public-key operation against an outside key (on
// the device handle), and decryption where the vendor offers it. Byte strings are standard Base64;
// public keys are Base64 DER, SubjectPublicKeyInfo or PKCS#1 RSAPublicKey.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

inline constexpr std::size_t kSha256DigestInfoSize = 51;

// The DER DigestInfo { sha256, NULL } of the data's SHA-256, as EMSA-PKCS1-v1_5 wraps it.
std::array<std::uint8_t, kSha256DigestInfoSize> sha256_digest_info(codec::ByteView data);

// The data is always hashed; the signature buffer holds 256 bytes (keys up to 2048 bits).
UkeyResult<std::string> sign(const RsaOps& table, HCONTAINER container, std::string_view data);
// "signature base64 解码失败" comes before "data base64 解码失败"; a mismatch is the token's Skf code.
UkeyResult<void> verify(const RsaOps& table, DEVHANDLE device, std::string_view pub_key, std::string_view data,
                        std::string_view signature);
// The token's raw public-key operation on the bytes as given: no padding is added here.
UkeyResult<std::string> encrypt(const RsaOps& table, DEVHANDLE device, std::string_view pub_key,
                                std::string_view data);
// Only where the vendor binds SKF_RSADecrypt; the ciphertext must be exactly the modulus' length.
UkeyResult<std::string> decrypt(const RsaOps& table, HCONTAINER container, bool sign_flag, std::string_view data,
                                std::string_view pub_key);

}  // namespace vekta
