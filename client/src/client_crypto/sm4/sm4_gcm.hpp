#pragma once
// The pieces of SM4-GCM: GHASH input split into 128-bit blocks, and the counter-mode function GCTR
// with GCM's 32-bit counter increment. The mode itself is Sm4Mode::Gcm of the cipher object.

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "client_crypto/sm4/sm4_cipher.hpp"

namespace talv::crypto {

// One 16-byte big-endian block per 16 bytes of input; InvalidInputLength for a length that is not a
// multiple of 16.
tl::expected<std::vector<Sm4Block>, Sm4ErrorKind> ghash_blocks(std::span<const std::uint8_t> data);

// GHASH_H of whole blocks (InvalidInputLength otherwise).
tl::expected<Sm4Block, Sm4ErrorKind> sm4_ghash(std::span<const std::uint8_t, 16> h, std::span<const std::uint8_t> data);

// data XOR E(cb), E(inc32(cb)), …; inc32 changes only the last four bytes, modulo 2^32.
std::vector<std::uint8_t> sm4_gctr(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t, 16> initial_counter);

namespace detail {
// The mode over the engine's SM4-GCM, IV lengths checked by the caller. InvalidInputLength for a
// plaintext beyond GCM's 2^32 − 2 blocks.
tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> gcm_encrypt(const Sm4RoundKeys& keys,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> iv);
// InvalidInputLength for an input shorter than the tag; InvalidTag when it does not match.
tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> gcm_decrypt(const Sm4RoundKeys& keys,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> sealed,
                                                                  std::span<const std::uint8_t> iv);
}  // namespace detail

}  // namespace talv::crypto
