#pragma once
// Fast block internals, each compiled for its own instruction set and called only when the CPU has it.

#include <cstddef>
#include <cstdint>

#include "crypto/sm4/core.hpp"

namespace crypto::sm4::detail {

void crypt_blocks_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void crypt_blocks_aesni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void crypt_blocks_whitened_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, const std::uint8_t* whitening,
                                       std::uint8_t* out, std::size_t n);

// Block j of out = E(in_j ⊕ whitening_j) ⊕ whitening_j (XTS's step), through the fastest internals.
// in may equal out.
void crypt_blocks_whitened(const RoundKeys& rk, const std::uint8_t* in, const std::uint8_t* whitening,
                           std::uint8_t* out, std::size_t n);

// One block at a time, for chained modes.
void crypt_block_gfni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out);
void crypt_block_aesni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out);
void cbc_encrypt_gfni(const RoundKeys& rk, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t n);
void cbc_encrypt_aesni(const RoundKeys& rk, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t n);

// The S-box on each byte of a word (the key schedule's).
std::uint32_t sbox_word_gfni(std::uint32_t x);
std::uint32_t sbox_word_aesni(std::uint32_t x);

}  // namespace crypto::sm4::detail
