// GHASH with carry-less multiplication. Blocks are byte-reversed so that GCM's reflected bit order
// becomes the natural one of the instruction; the 256-bit product is shifted left by one bit and
// reduced modulo x^128 + x^7 + x^2 + x + 1. Four blocks share one reduction:
//   Y' = (Y ^ B0)·H^4 ^ B1·H^3 ^ B2·H^2 ^ B3·H.

#include <immintrin.h>

#include "ghash/ghash_internal.hpp"

#define GHASH_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

namespace crypto::ghash::detail {
namespace {

GHASH_TARGET inline __m128i byte_reverse(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

GHASH_TARGET inline __m128i load(const std::uint8_t* p) {
    return byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct Wide {
    __m128i lo = _mm_setzero_si128();
    __m128i mid = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
};

// Adds the unreduced product a·b to acc.
GHASH_TARGET inline void multiply_add(Wide& acc, __m128i a, __m128i b) {
    acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
    acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
    acc.mid = _mm_xor_si128(acc.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

GHASH_TARGET inline __m128i reduce(const Wide& w) {
    __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
    __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
    // Shift the 256-bit value left by one bit.
    __m128i lo_carry = _mm_srli_epi32(lo, 31), hi_carry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i cross = _mm_srli_si128(lo_carry, 12);
    hi_carry = _mm_slli_si128(hi_carry, 4);
    lo_carry = _mm_slli_si128(lo_carry, 4);
    lo = _mm_or_si128(lo, lo_carry);
    hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), cross);
    // Reduce the low half into the high half.
    __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    const __m128i b = _mm_srli_si128(a, 4);
    a = _mm_slli_si128(a, 12);
    lo = _mm_xor_si128(lo, a);
    __m128i c = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    c = _mm_xor_si128(c, b);
    lo = _mm_xor_si128(lo, c);
    return _mm_xor_si128(hi, lo);
}

GHASH_TARGET inline __m128i multiply(__m128i a, __m128i b) {
    Wide w;
    multiply_add(w, a, b);
    return reduce(w);
}

GHASH_TARGET inline __m128i power(const Key& key, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.powers[static_cast<std::size_t>(i)].data()));
}

}  // namespace

GHASH_TARGET void compute_powers_pclmul(const std::uint8_t h[kBlockSize], std::array<Block, 4>& powers) {
    const __m128i h1 = load(h);
    __m128i p = h1;
    for (auto& out : powers) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), p);
        p = multiply(p, h1);
    }
}

GHASH_TARGET void multiply_blocks_pclmul(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n) {
    __m128i acc = load(y.data());
    if (n >= 4) {
        const __m128i h1 = power(key, 0), h2 = power(key, 1), h3 = power(key, 2), h4 = power(key, 3);
        for (; n >= 4; n -= 4, blocks += 4 * kBlockSize) {
            Wide w;
            multiply_add(w, _mm_xor_si128(acc, load(blocks)), h4);
            multiply_add(w, load(blocks + 16), h3);
            multiply_add(w, load(blocks + 32), h2);
            multiply_add(w, load(blocks + 48), h1);
            acc = reduce(w);
        }
    }
    if (n > 0) {
        const __m128i h1 = power(key, 0);
        for (; n > 0; --n, blocks += kBlockSize) acc = multiply(_mm_xor_si128(acc, load(blocks)), h1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y.data()), byte_reverse(acc));
}

}  // namespace crypto::ghash::detail
