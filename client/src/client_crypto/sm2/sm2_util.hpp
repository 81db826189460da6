#pragma once
// The key-derivation function of SM2 encryption and key exchange, and a byte-wise XOR.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talv::crypto {

// SM3(Z ‖ 1) ‖ SM3(Z ‖ 2) ‖ … cut to klen bytes, except that klen 0 gives the whole first block
// (32 bytes): encryption and decryption rely on that to refuse an empty message. The block count
// stops at 2^32 − 1, so a longer request returns fewer than klen bytes.
std::vector<std::uint8_t> sm2_kdf(std::span<const std::uint8_t> z, std::size_t klen);

// a XOR b, or nothing when the lengths differ.
std::optional<std::vector<std::uint8_t>> xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace talv::crypto
