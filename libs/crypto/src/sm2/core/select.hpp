#pragma once
// Constant-time table lookups for the scalar multiplications: every entry is read whatever the index,
// so neither the access pattern nor the time reveals it. The AVX2 path and the portable one give the
// same words; the processor decides once which one runs.

#include <cstddef>
#include <cstdint>

namespace crypto::sm2::core::detail {

// Copies entry m − 1 of `table` (n entries of W 64-bit words each) into out, or zeros for m = 0.
template <std::size_t W>
void select_words_portable(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m);
template <std::size_t W>
void select_words_avx2(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m);

bool cpu_has_avx2();
inline const bool kUseAvx2 = cpu_has_avx2();

template <std::size_t W>
inline void select_words(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m) {
    if (kUseAvx2)
        select_words_avx2<W>(out, table, n, m);
    else
        select_words_portable<W>(out, table, n, m);
}

}  // namespace crypto::sm2::core::detail
