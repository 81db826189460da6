#pragma once

#include "crypto/ghash.hpp"

namespace crypto::ghash::detail {

// H^1..H^4 in byte-reversed form, from H.
void compute_powers_pclmul(const std::uint8_t h[kBlockSize], std::array<Block, 4>& powers);
void multiply_blocks_pclmul(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n);

}  // namespace crypto::ghash::detail
