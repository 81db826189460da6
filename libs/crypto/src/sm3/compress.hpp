#pragma once
// The SM3 compression function, shared by the hasher and by the keyed constructions that feed it
// pre-padded blocks directly.

#include <array>
#include <cstddef>
#include <cstdint>

#include "../endian.hpp"

namespace crypto::detail {

inline constexpr std::array<std::uint32_t, 8> kSm3Iv = {
    0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600, 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e,
};

// Compresses `count` consecutive 64-byte blocks of `blocks`, then `more_count` of `more`, into `chain`.
using Sm3CompressFn = void (*)(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
                               const std::uint8_t* more, std::size_t more_count) noexcept;

// Compresses `count` consecutive 64-byte blocks into `chain`, with the fastest variant this CPU runs.
void sm3_compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count) noexcept;
// The same over two buffers in one pass: a message's whole blocks and then its padded tail, so the
// chaining value stays in registers from one to the other.
void sm3_compress_joined(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
                         const std::uint8_t* more, std::size_t more_count) noexcept;

// The variants behind sm3_compress, for tests that check each against the others: plain C++ for any
// CPU, and (on x86-64) vector message expansion for CPUs with AVX2 and BMI2, or with AVX-512VL (one
// instruction per rotation and per three-way XOR), null where unavailable.
void sm3_compress_portable(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
                           const std::uint8_t* more, std::size_t more_count) noexcept;
Sm3CompressFn sm3_compress_simd() noexcept;
Sm3CompressFn sm3_compress_avx512() noexcept;

}  // namespace crypto::detail
