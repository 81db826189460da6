#pragma once
// Where the SM4 modes hand their blocks to the work pool, and the batch they encrypt at once.

#include <cstddef>

#include "crypto/sm4/core.hpp"

namespace crypto::sm4::detail {

inline constexpr std::size_t kBlock = kBlockSize;
// Inputs from this many bytes on are split over the pool.
inline constexpr std::size_t kParallelThreshold = 4096;
// No chunk is smaller than 1 KiB.
inline constexpr std::size_t kMinChunkBlocks = 64;
// Blocks encrypted per batch: enough for the vector passes, small enough for the stack.
inline constexpr std::size_t kBatchBlocks = 64;

}  // namespace crypto::sm4::detail
