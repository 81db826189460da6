#include "sm3/compress.hpp"

// GCC 12 flags its own AVX-512 intrinsics (the unused pass-through operands) as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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

void compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
              const std::uint8_t* more, std::size_t more_count) noexcept {
    compress_blocks<Schedule>(chain, blocks, count, more, more_count);
}

}  // namespace simd
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,bmi2")
#endif
namespace avx512 {

#include "sm3/compress_rounds.inc"

// The expansion of up to four blocks side by side, one block per 128-bit lane of an xmm, ymm or zmm
// register: the lane-wise instructions below act on every block at once, so a batch of four costs the
// expansion of one.
template <int L>
struct VectorOf;
template <>
struct VectorOf<1> {
    using type = __m128i;
};
template <>
struct VectorOf<2> {
    using type = __m256i;
};
template <>
struct VectorOf<4> {
    using type = __m512i;
};

template <int L>
struct Lanes {
    static constexpr int kLanes = L;
    using V = typename VectorOf<L>::type;

    static __m128i load1(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // Bytes off … off + 15 of blocks 0 … L − 1, one block per lane.
    static V load(const std::uint8_t* const* b, int off) {
        if constexpr (L == 1) return load1(b[0] + off);
        else if constexpr (L == 2) return _mm256_inserti128_si256(_mm256_castsi128_si256(load1(b[0] + off)), load1(b[1] + off), 1);
        else return _mm512_inserti64x4(_mm512_castsi256_si512(Lanes<2>::load(b, off)), Lanes<2>::load(b + 2, off), 1);
    }
    static V byte_swap_words(V x) {
        const __m128i m = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        if constexpr (L == 1) return _mm_shuffle_epi8(x, m);
        else if constexpr (L == 2) return _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(m));
        else return _mm512_shuffle_epi8(x, _mm512_broadcast_i32x4(m));
    }
    template <int N>
    static V alignr(V hi, V lo) {
        if constexpr (L == 1) return _mm_alignr_epi8(hi, lo, N);
        else if constexpr (L == 2) return _mm256_alignr_epi8(hi, lo, N);
        else return _mm512_alignr_epi8(hi, lo, N);
    }
    template <int N>
    static V shift_right_bytes(V x) {
        if constexpr (L == 1) return _mm_srli_si128(x, N);
        else if constexpr (L == 2) return _mm256_bsrli_epi128(x, N);
        else return _mm512_bsrli_epi128(x, N);
    }
    template <int N>
    static V shift_left_bytes(V x) {
        if constexpr (L == 1) return _mm_slli_si128(x, N);
        else if constexpr (L == 2) return _mm256_bslli_epi128(x, N);
        else return _mm512_bslli_epi128(x, N);
    }
    template <int N>
    static V rol(V x) {
        if constexpr (L == 1) return _mm_rol_epi32(x, N);
        else if constexpr (L == 2) return _mm256_rol_epi32(x, N);
        else return _mm512_rol_epi32(x, N);
    }
    // XOR of three (0x96) or two.
    static V xor3(V a, V b, V c) {
        if constexpr (L == 1) return _mm_ternarylogic_epi32(a, b, c, 0x96);
        else if constexpr (L == 2) return _mm256_ternarylogic_epi32(a, b, c, 0x96);
        else return _mm512_ternarylogic_epi32(a, b, c, 0x96);
    }
    static V xor2(V a, V b) { return a ^ b; }
    static void store(std::uint32_t* p, V x) { std::memcpy(p, &x, sizeof x); }
};

// W[j .. j+3] from the four preceding groups x0 = W[j-16 .. j-13] … x3 = W[j-4 .. j-1], as the AVX2
// expansion, with three-way XORs and rotations of one instruction each. Lane 3 needs W[j], which this
// step makes in lane 0; P1 is linear over XOR, so its missing share P1(rotl15(W[j])) = rotl15 ⊕ rotl30 ⊕
// rotl6 of W[j] is added afterwards.
template <class X>
SM3_INLINE typename X::V expand_x4(typename X::V x0, typename X::V x1, typename X::V x2, typename X::V x3) noexcept {
    const auto w7 = X::template alignr<12>(x2, x1);  // W[j-9 .. j-6]
    const auto w3 = X::template alignr<12>(x1, x0);  // W[j-13 .. j-10]
    const auto w10 = X::template alignr<8>(x3, x2);  // W[j-6 .. j-3]
    const auto w13 = X::template shift_right_bytes<4>(x3);  // W[j-3 .. j-1], 0
    const auto t = X::xor3(x0, w7, X::template rol<15>(w13));
    const auto r = X::xor3(X::xor3(t, X::template rol<15>(t), X::template rol<23>(t)), X::template rol<7>(w3), w10);
    const auto u = X::template shift_left_bytes<12>(r);
    return X::xor2(r, X::xor3(X::template rol<15>(u), X::template rol<30>(u), X::template rol<6>(u)));
}

// The schedules of a batch: group g of block b is W[4g .. 4g+3] at words[g][4b]. The rounds of the
// batch's first block expand it one group ahead of their needs, so the expansion overlaps them; the
// other blocks only read it. The rounds read the words back from memory: loads cost them nothing,
// while the compiler's own choice (extracting each word from a vector register) takes two
// shuffle-port operations.
template <class X>
struct Batch {
    typename X::V x[17];
    alignas(64) std::uint32_t words[16][4 * X::kLanes];
    alignas(64) std::uint32_t primes[16][4 * X::kLanes];

    explicit Batch(const std::uint8_t* const* blocks) noexcept {
        for (int i = 0; i < 4; ++i) x[i] = X::byte_swap_words(X::load(blocks, 16 * i));
        x[4] = expand_x4<X>(x[0], x[1], x[2], x[3]);
        store_group<0>();
    }
    template <int G>
    SM3_INLINE void store_group() noexcept {
        X::store(words[G], x[G]);
        X::store(primes[G], X::xor2(x[G], x[G + 1]));
        asm volatile("" : : "r"(words), "r"(primes) : "memory");
    }
    template <int J>
    SM3_INLINE void expand_before() noexcept {
        if constexpr (J % 4 == 0 && J / 4 + 1 < 16) {
            constexpr int g = J / 4;
            if constexpr (g + 2 >= 5 && g + 2 <= 16) x[g + 2] = expand_x4<X>(x[g - 2], x[g - 1], x[g], x[g + 1]);
            store_group<g + 1>();
        }
    }
};

// The view of one block of a batch that compress_block reads; only block 0's expands.
template <class X, bool expands>
struct BlockView {
    Batch<X>& batch;
    int lane;
    template <int J>
    SM3_INLINE void before_round() noexcept {
        if constexpr (expands) batch.template expand_before<J>();
    }
    template <int J>
    SM3_INLINE std::uint32_t w() const noexcept { return batch.words[J / 4][4 * lane + J % 4]; }
    template <int J>
    SM3_INLINE std::uint32_t w_prime() const noexcept { return batch.primes[J / 4][4 * lane + J % 4]; }
};

template <class X>
SM3_INLINE void compress_batch(std::uint32_t* s, const std::uint8_t* const* blocks) noexcept {
    Batch<X> batch(blocks);
    BlockView<X, true> first{batch, 0};
    compress_block(s, first);
    for (int lane = 1; lane < X::kLanes; ++lane) {
        BlockView<X, false> view{batch, lane};
        compress_block(s, view);
    }
}

void compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
              const std::uint8_t* more, std::size_t more_count) noexcept {
    std::uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = chain[i];
    // The blocks in order across both buffers, four, two or one at a time.
    auto next = [&]() {
        if (count == 0) {
            blocks = more;
            count = more_count;
            more_count = 0;
        }
        const std::uint8_t* b = blocks;
        blocks += 64;
        --count;
        return b;
    };
    for (std::size_t left = count + more_count; left > 0;) {
        const std::uint8_t* batch[4];
        if (left >= 4) {
            for (auto& b : batch) b = next();
            compress_batch<Lanes<4>>(s, batch);
            left -= 4;
        } else if (left >= 2) {
            batch[0] = next();
            batch[1] = next();
            compress_batch<Lanes<2>>(s, batch);
            left -= 2;
        } else {
            batch[0] = next();
            compress_batch<Lanes<1>>(s, batch);
            left -= 1;
        }
    }
    for (int i = 0; i < 8; ++i) chain[i] = s[i];
}

}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

Sm3CompressFn select_compress() noexcept {
    if (auto fast = sm3_compress_avx512()) return fast;
    if (auto simd = sm3_compress_simd()) return simd;
    return &sm3_compress_portable;
}

}  // namespace

void sm3_compress_portable(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
                           const std::uint8_t* more, std::size_t more_count) noexcept {
    portable::compress_blocks<portable::Schedule>(chain, blocks, count, more, more_count);
}

Sm3CompressFn sm3_compress_simd() noexcept {
#if defined(__x86_64__)
    // The first hash may run from a static initialiser, before the CPU model is otherwise filled in.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return &simd::compress;
#endif
    return nullptr;
}

Sm3CompressFn sm3_compress_avx512() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("bmi2"))
        return &avx512::compress;
#endif
    return nullptr;
}

namespace {
// A function-local static: a hash made from another unit's static initialiser still finds it set.
Sm3CompressFn chosen_compress() noexcept {
    static const Sm3CompressFn compress = select_compress();
    return compress;
}
}  // namespace

void sm3_compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count) noexcept {
    chosen_compress()(chain, blocks, count, nullptr, 0);
}

void sm3_compress_joined(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count,
                         const std::uint8_t* more, std::size_t more_count) noexcept {
    chosen_compress()(chain, blocks, count, more, more_count);
}

}  // namespace crypto::detail
