#pragma once
// The SM4 block cipher core: key schedule and the 32-round transform over one or many blocks.
// Shared by the sidecar's modes and the client's own SM4 layer; no errors, no allocation.
// Every path takes the fastest internals the CPU offers (chosen at run time) and gives the same bytes;
// none looks up a table indexed by key or data, so time and memory accesses reveal neither.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crypto::sm4 {

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kKeySize = 16;

// 32 round keys in the order the rounds use them; decryption uses the reversed list.
using RoundKeys = std::array<std::uint32_t, 32>;

// The key schedule: the encryption round keys rk0..rk31 of a 16-byte key.
RoundKeys expand_key(const std::uint8_t key[kKeySize]);
// rk31..rk0: the same rounds with these keys decrypt.
RoundKeys reversed(const RoundKeys& rk);

// One block: 32 rounds with the given round keys (encryption or decryption keys). in may equal out.
void crypt_block(const RoundKeys& rk, const std::uint8_t in[kBlockSize], std::uint8_t out[kBlockSize]);
// n consecutive blocks, each independently (electronic codebook). in may equal out.
void crypt_blocks(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// CBC encryption of n whole blocks: block j becomes E(in_j ⊕ previous), previous starting as iv and then
// each ciphertext block. Every block waits for the one before it, so this runs the single-block path
// (its latency decides). in may equal out; the last ciphertext block is the next call's iv.
void cbc_encrypt(const RoundKeys& rk, const std::uint8_t iv[kBlockSize], const std::uint8_t* in, std::uint8_t* out,
                 std::size_t n);

// The internals behind the functions above, exposed so that tests and benchmarks can compare them.
enum class Implementation {
    Portable,     // the S-box's affine form with x^254 computed by shifts and masks, one block at a time
    GfniAvx512,   // 16 blocks per pass (one for chains); S-box as two GF(2^8) affine transforms
    AesNi,        // 8 blocks per pass (one for chains); S-box through the AES one with affine maps around it
};
bool implementation_available(Implementation impl);
// What the functions above use on this CPU.
Implementation active_implementation();
// The functions above with a chosen implementation; an unavailable one falls back to Portable.
void crypt_block_with(Implementation impl, const RoundKeys& rk, const std::uint8_t in[kBlockSize],
                      std::uint8_t out[kBlockSize]);
void crypt_blocks_with(Implementation impl, const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t n);
void cbc_encrypt_with(Implementation impl, const RoundKeys& rk, const std::uint8_t iv[kBlockSize],
                      const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace crypto::sm4
