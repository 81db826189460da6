#pragma once
// HMAC-SM3 and PBKDF2 with HMAC-SM3 as its pseudorandom function.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/errors.hpp"
#include "crypto/sm3.hpp"

namespace crypto {

inline constexpr std::uint64_t kPbkdf2MinIterations = 10000;
inline constexpr std::uint64_t kPbkdf2MaxIterations = 0xFFFFFF;
inline constexpr std::size_t kPbkdf2MaxSaltLength = 64;
// The block index is a 32-bit counter starting at 1: more blocks than that would repeat a counter.
inline constexpr std::uint64_t kPbkdf2MaxOutputLength = 0xFFFFFFFFull * kSm3DigestSize;

inline constexpr std::size_t kRandomSaltLength = 8;
inline constexpr std::uint64_t kRandomSaltIterations = 10000;
inline constexpr std::size_t kRandomSaltKeyLength = 32;

// One keyed MAC computation. Keys of any length are accepted; a key longer than a block is hashed first.
class HmacSm3 {
public:
    explicit HmacSm3(std::span<const std::uint8_t> key) noexcept;
    explicit HmacSm3(std::string_view key) noexcept
        : HmacSm3(std::span{reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}) {}
    HmacSm3(const HmacSm3&) = default;
    HmacSm3& operator=(const HmacSm3&) = default;
    ~HmacSm3();

    void update(std::span<const std::uint8_t> data) noexcept { m_inner.update(data); }
    void update(std::string_view data) noexcept { m_inner.update(data); }

    // Returns the MAC of everything absorbed. The keyed state is spent and wiped; key a new one to go on.
    Sm3Digest finalize() noexcept;

private:
    Sm3Hasher m_inner;  // has absorbed the key block XOR 0x36
    Sm3Hasher m_outer;  // has absorbed the key block XOR 0x5c
};

Sm3Digest hmac_sm3(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept;

// PBKDF2-HMAC-SM3 of `length` bytes. Fails with InvalidIterationCount outside 10000..16777215 (checked
// first), InvalidSaltLength for a salt over 64 bytes, InvalidKeyLength for a length past
// kPbkdf2MaxOutputLength, and Computation when the output cannot be allocated.
tl::expected<std::vector<std::uint8_t>, CryptoError> pbkdf2_hmac_sm3(std::span<const std::uint8_t> password,
                                                                     std::span<const std::uint8_t> salt,
                                                                     std::uint64_t iterations,
                                                                     std::uint64_t length);

struct SaltedKey {
    std::vector<std::uint8_t> key;   // 32 bytes
    std::vector<std::uint8_t> salt;  // 8 fresh random bytes
};

// A 32-byte key from `password` with a fresh 8-byte salt and 10000 iterations. Fails with Computation
// only when the random generator does.
tl::expected<SaltedKey, CryptoError> derive_key_with_random_salt(std::span<const std::uint8_t> password);

}  // namespace crypto
