/*
 * Picks one table entry by ANDing every entry with a mask and ORing the results together. The
 * portable loop derives its mask arithmetically from the index, while the AVX2 loop gets it from a
 * vector comparison. Both take a one-based index, and both are instantiated here for the two point
 * sizes in use, since the header only declares them.
 */
#include "sm2/core/select.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace crypto::sm2::core::detail {

template <std::size_t W>
void select_words_portable(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m) {
    // For m = 0 no entry matches, and these zeros are the result.
    for (std::size_t w = 0; w < W; ++w) out[w] = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t d = static_cast<std::uint64_t>(m ^ static_cast<std::uint32_t>(j + 1));
        // For d = 0 the shift gives 0, and 0 − 1 is all ones. For d = 3 the value 0 − 3 has its
        // top bit set, so the shift gives 1 and the mask is 0.
        const std::uint64_t mask = ((d | (0 - d)) >> 63) - 1;  // all ones when m = j + 1
        for (std::size_t w = 0; w < W; ++w) out[w] |= table[j * W + w] & mask;
    }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
// The attribute as well as the pragma: clang applies only the attribute to a template.
template <std::size_t W>
__attribute__((target("avx2"))) void select_words_avx2(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m) {
    // 8 words make two lanes and 12 make three; a remainder would be left uncopied.
    static_assert(W % 4 == 0, "entries are whole 256-bit lanes");
    __m256i acc[W / 4];
    for (auto& a : acc) a = _mm256_setzero_si256();
    // m is widened to 64 bits in all four lanes, and `index` counts 1, 2, 3, … beside it, so a
    // match fills the whole 256-bit mask.
    const __m256i wanted = _mm256_set1_epi64x(m);
    const __m256i step = _mm256_set1_epi64x(1);
    __m256i index = step;
    for (std::size_t j = 0; j < n; ++j) {
        const __m256i mask = _mm256_cmpeq_epi64(index, wanted);
        index = _mm256_add_epi64(index, step);
        const auto* entry = reinterpret_cast<const __m256i*>(table + j * W);
        // Unaligned loads, because the table is only known to be aligned for 64-bit words.
        for (std::size_t l = 0; l < W / 4; ++l)
            acc[l] = _mm256_or_si256(acc[l], _mm256_and_si256(_mm256_loadu_si256(entry + l), mask));
    }
    for (std::size_t l = 0; l < W / 4; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + l, acc[l]);
}

// Another entry size needs its own instantiation here and for the portable version, or
// select_words will not link for it.
template void select_words_avx2<8>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);
template void select_words_avx2<12>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);
#pragma GCC pop_options

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
// The attribute as well as the pragma: clang applies only the attribute to a template.
template <std::size_t W>
__attribute__((target("avx2"))) void select_words_avx2(std::uint64_t* out, const std::uint64_t* table, std::size_t n, std::uint32_t m) {
    select_words_portable<W>(out, table, n, m);
}
bool cpu_has_avx2() { return false; }
template void select_words_avx2<8>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);
template void select_words_avx2<12>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);
#endif

// Affine points (8 words) and Jacobian points (12 words).
template void select_words_portable<8>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);
template void select_words_portable<12>(std::uint64_t*, const std::uint64_t*, std::size_t, std::uint32_t);

}  // namespace crypto::sm2::core::detail
