#include "sm3/compress.hpp"

#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace crypto::detail {
namespace {

#define SM3_INLINE inline __attribute__((always_inline))
#define SM3_OPAQUE(x) asm("" : "+r"(x))

// T_j rotated left by j (mod 32): the rounds add these as immediates.
constexpr std::array<std::uint32_t, 64> kRotatedT = [] {
    std::array<std::uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

SM3_INLINE std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

namespace portable {

#include "sm3/compress_rounds.inc"

// W[0..67] with each W[j], j >= 16, produced by the round that first needs it (round j - 4, for W').
struct Schedule {
    std::uint32_t words[68];

    explicit Schedule(const std::uint8_t* block) noexcept {
        for (int i = 0; i < 16; ++i) words[i] = load_be32(block + 4 * i);
    }
    template <int J>
    SM3_INLINE void before_round() noexcept {
        if constexpr (J + 4 >= 16) {
            constexpr int k = J + 4;
            words[k] = p1(words[k - 16] ^ words[k - 9] ^ std::rotl(words[k - 3], 15)) ^ std::rotl(words[k - 13], 7) ^
                       words[k - 6];
        }
    }
    template <int J>
    SM3_INLINE std::uint32_t w() const noexcept { return words[J]; }
    template <int J>
    SM3_INLINE std::uint32_t w_prime() const noexcept { return words[J] ^ words[J + 4]; }
};

}  // namespace portable

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#endif
namespace simd {

#include "sm3/compress_rounds.inc"

template <int N>
SM3_INLINE __m128i rotl_x4(__m128i x) noexcept {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

SM3_INLINE __m128i p1_x4(__m128i x) noexcept { return _mm_xor_si128(x, _mm_xor_si128(rotl_x4<15>(x), rotl_x4<23>(x))); }

// W[j..j+3] from the four preceding groups x0 = W[j-16..j-13] .. x3 = W[j-4..j-1]. Lane 3 needs W[j],
// which this step makes in lane 0; P1 is linear over XOR, so its missing share P1(rotl15(W[j])) is
// added afterwards.
SM3_INLINE __m128i expand_x4(__m128i x0, __m128i x1, __m128i x2, __m128i x3) noexcept {
    const __m128i w7 = _mm_alignr_epi8(x2, x1, 12);  // W[j-9 .. j-6]
    const __m128i w3 = _mm_alignr_epi8(x1, x0, 12);  // W[j-13 .. j-10]
    const __m128i w10 = _mm_alignr_epi8(x3, x2, 8);  // W[j-6 .. j-3]
    const __m128i w13 = _mm_srli_si128(x3, 4);       // W[j-3 .. j-1], 0
    __m128i r = p1_x4(_mm_xor_si128(_mm_xor_si128(x0, w7), rotl_x4<15>(w13)));
    r = _mm_xor_si128(r, _mm_xor_si128(rotl_x4<7>(w3), w10));
    const __m128i fix = p1_x4(rotl_x4<15>(_mm_slli_si128(r, 12)));  // only lane 3 is non-zero
    return _mm_xor_si128(r, fix);
}

// Four words at a time in vector registers, one group ahead of the rounds: before round 4g the
// group g + 2 is expanded and the words of group g + 1 are stored for the rounds' scalar loads.
struct Schedule {
    __m128i x[17];
    alignas(16) std::uint32_t words[68];
    alignas(16) std::uint32_t primes[64];

    explicit Schedule(const std::uint8_t* block) noexcept {
        const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        for (int i = 0; i < 4; ++i) {
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
        }
        x[4] = expand_x4(x[0], x[1], x[2], x[3]);
        store_group<0>();
    }
    template <int G>
    SM3_INLINE void store_group() noexcept {
        _mm_store_si128(reinterpret_cast<__m128i*>(words + 4 * G), x[G]);
        _mm_store_si128(reinterpret_cast<__m128i*>(primes + 4 * G), _mm_xor_si128(x[G], x[G + 1]));
    }
    template <int J>
    SM3_INLINE void before_round() noexcept {
        if constexpr (J % 4 == 0 && J / 4 + 1 < 16) {
            constexpr int g = J / 4;
            if constexpr (g + 2 >= 5 && g + 2 <= 16) x[g + 2] = expand_x4(x[g - 2], x[g - 1], x[g], x[g + 1]);
            store_group<g + 1>();
        }
    }
    template <int J>
    SM3_INLINE std::uint32_t w() const noexcept { return words[J]; }
    template <int J>
    SM3_INLINE std::uint32_t w_prime() const noexcept { return primes[J]; }
};

void compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count) noexcept {
    std::uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = chain[i];
    for (; count > 0; --count, blocks += 64) {
        Schedule schedule(blocks);
        compress_block(s, schedule);
    }
    for (int i = 0; i < 8; ++i) chain[i] = s[i];
}

}  // namespace simd
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

Sm3CompressFn select_compress() noexcept {
    if (auto simd = sm3_compress_simd()) return simd;
    return &sm3_compress_portable;
}

}  // namespace

void sm3_compress_portable(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks,
                           std::size_t count) noexcept {
    std::uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = chain[i];
    for (; count > 0; --count, blocks += 64) {
        portable::Schedule schedule(blocks);
        portable::compress_block(s, schedule);
    }
    for (int i = 0; i < 8; ++i) chain[i] = s[i];
}

Sm3CompressFn sm3_compress_simd() noexcept {
#if defined(__x86_64__)
    // The first hash may run from a static initialiser, before the CPU model is otherwise filled in.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return &simd::compress;
#endif
    return nullptr;
}

void sm3_compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count) noexcept {
    static const Sm3CompressFn compress = select_compress();
    compress(chain, blocks, count);
}

}  // namespace crypto::detail
