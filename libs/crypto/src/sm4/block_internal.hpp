#pragma once
// Fast block internals, each compiled for its own instruction set and called only when the CPU has it.

#include <cstddef>
#include <cstdint>

#include "crypto/sm4/core.hpp"

namespace crypto::sm4::detail {

void crypt_blocks_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void crypt_blocks_aesni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace crypto::sm4::detail
