#pragma once
// The data-parallel passes of the library: work cut into consecutive chunks, run on the oneTBB pool of
// the calling thread's arena. Each chunk writes only its own part of the output, so the result never
// depends on the split.

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace crypto::detail {

// Items per chunk: min(n, max(min_chunk, n / threads)), threads being the arena's concurrency.
inline std::size_t chunk_size(std::size_t n, std::size_t min_chunk) {
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::min(n, std::max(min_chunk, n / threads));
}

// Calls fn(begin, end) for consecutive ranges of [0, n) of chunk_size items, in parallel; returns when all are done.
template <typename Fn>
void parallel_chunks(std::size_t n, std::size_t min_chunk, Fn&& fn) {
    if (n == 0) return;
    const std::size_t c = chunk_size(n, min_chunk);
    const std::size_t chunks = (n + c - 1) / c;
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) { fn(k * c, std::min(n, (k + 1) * c)); });
}

}  // namespace crypto::detail
