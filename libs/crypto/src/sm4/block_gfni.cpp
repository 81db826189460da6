// SM4 over 16 blocks at once with AVX-512 and GFNI. The blocks are transposed so that one register
// holds the same word of all 16 blocks; a round is then a few vector XORs and rotations, and the
// S-box is two GF(2^8) affine instructions (the affine form of sbox_affine.hpp).

// GCC 12 flags its own AVX-512 intrinsics (the unused pass-through operands) as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "sm4/block_internal.hpp"
#include "sm4/sbox_affine.hpp"

#define SM4_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

namespace crypto::sm4::detail {
namespace {

SM4_TARGET inline __m512i sbox(__m512i x) {
    const __m512i pre = _mm512_set1_epi64(static_cast<long long>(kPreAffine));
    const __m512i post = _mm512_set1_epi64(static_cast<long long>(kPostAffine));
    x = _mm512_gf2p8affine_epi64_epi8(x, pre, kPreConstant);
    return _mm512_gf2p8affineinv_epi64_epi8(x, post, kPostConstant);
}

// x0 ^ L(S(x1 ^ x2 ^ x3 ^ rk)); 0x96 is the three-way XOR.
SM4_TARGET inline __m512i round(__m512i x0, __m512i x1, __m512i x2, __m512i x3, std::uint32_t rk) {
    __m512i t = _mm512_ternarylogic_epi32(x1, x2, x3, 0x96);
    t = sbox(_mm512_xor_si512(t, _mm512_set1_epi32(static_cast<int>(rk))));
    __m512i r = _mm512_ternarylogic_epi32(x0, t, _mm512_rol_epi32(t, 2), 0x96);
    r = _mm512_ternarylogic_epi32(r, _mm512_rol_epi32(t, 10), _mm512_rol_epi32(t, 18), 0x96);
    return _mm512_xor_si512(r, _mm512_rol_epi32(t, 24));
}

// Swaps the four 32-bit words of four registers within each 128-bit lane (a 4x4 transpose per lane).
SM4_TARGET inline void transpose(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpackhi_epi32(a, b);
    const __m512i t2 = _mm512_unpacklo_epi32(c, d), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t2);
    b = _mm512_unpackhi_epi64(t0, t2);
    c = _mm512_unpacklo_epi64(t1, t3);
    d = _mm512_unpackhi_epi64(t1, t3);
}

// 16 blocks; with `whitening`, each block is XORed with its whitening block before and after (XTS).
template <bool whiten>
SM4_TARGET void crypt16(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* whitening) {
    const __m512i bswap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    __m512i w[4];
    __m512i x[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm512_loadu_si512(in + 64 * k);
        if constexpr (whiten) {
            w[k] = _mm512_loadu_si512(whitening + 64 * k);
            x[k] = _mm512_xor_si512(x[k], w[k]);
        }
        x[k] = _mm512_shuffle_epi8(x[k], bswap);
    }
    __m512i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    transpose(x0, x1, x2, x3);
    for (int i = 0; i < 32; i += 4) {
        x0 = round(x0, x1, x2, x3, rk[i]);
        x1 = round(x1, x2, x3, x0, rk[i + 1]);
        x2 = round(x2, x3, x0, x1, rk[i + 2]);
        x3 = round(x3, x0, x1, x2, rk[i + 3]);
    }
    // The output is X35, X34, X33, X32.
    transpose(x3, x2, x1, x0);
    const __m512i result[4] = {x3, x2, x1, x0};
    for (int k = 0; k < 4; ++k) {
        __m512i r = _mm512_shuffle_epi8(result[k], bswap);
        if constexpr (whiten) r = _mm512_xor_si512(r, w[k]);
        _mm512_storeu_si512(out + 64 * k, r);
    }
}

template <bool whiten>
SM4_TARGET void crypt_all(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* whitening,
                          std::size_t n) {
    constexpr std::size_t kLanes = 16;
    for (; n >= kLanes; n -= kLanes, in += kLanes * kBlockSize, out += kLanes * kBlockSize) {
        crypt16<whiten>(rk, in, out, whitening);
        if constexpr (whiten) whitening += kLanes * kBlockSize;
    }
    if (n == 0) return;
    // A short tail goes through one padded pass; the buffers are wiped since they held plaintext.
    alignas(64) std::uint8_t buffer[kLanes * kBlockSize] = {};
    alignas(64) std::uint8_t white[kLanes * kBlockSize] = {};
    std::memcpy(buffer, in, n * kBlockSize);
    if constexpr (whiten) std::memcpy(white, whitening, n * kBlockSize);
    crypt16<whiten>(rk, buffer, buffer, white);
    std::memcpy(out, buffer, n * kBlockSize);
    volatile std::uint8_t* wipe = buffer;
    for (std::size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
    if constexpr (whiten) {
        wipe = white;
        for (std::size_t i = 0; i < sizeof white; ++i) wipe[i] = 0;
    }
}

}  // namespace

void crypt_blocks_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    crypt_all<false>(rk, in, out, nullptr, n);
}

void crypt_blocks_whitened_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, const std::uint8_t* whitening,
                                       std::uint8_t* out, std::size_t n) {
    crypt_all<true>(rk, in, out, whitening, n);
}

}  // namespace crypto::sm4::detail
