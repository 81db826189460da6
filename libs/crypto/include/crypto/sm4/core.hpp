#pragma once
// The SM4 block cipher core: key schedule and the 32-round transform over one or many blocks.
// Shared by the sidecar's modes and the client's own SM4 layer; no errors, no allocation.
// Several blocks at once take the fastest internals the CPU offers (chosen at run time); every
// implementation gives the same bytes.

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

// The internals behind crypt_blocks, exposed so that tests and benchmarks can compare them.
enum class Implementation {
    Portable,     // byte S-box for the outer rounds, four round tables for the middle ones
    GfniAvx512,   // 16 blocks per pass; S-box as two GF(2^8) affine transforms
    AesNi,        // 8 blocks per pass; S-box through the AES one with affine maps around it
};
bool implementation_available(Implementation impl);
// What crypt_blocks uses on this CPU.
Implementation active_implementation();
// crypt_blocks with a chosen implementation; an unavailable one falls back to Portable.
void crypt_blocks_with(Implementation impl, const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t n);

}  // namespace crypto::sm4
