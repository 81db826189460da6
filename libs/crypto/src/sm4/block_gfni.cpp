// SM4 over 16 blocks at once with AVX-512 and GFNI. The blocks are transposed so that one register
// holds the same word of all 16 blocks; a round is then a few vector XORs and rotations, and the
// S-box is two GF(2^8) affine instructions: SM4's S-box is A·inv(A·x + c) + c over its own field,
// which maps onto the AES field (where the instruction inverts) through a field isomorphism T:
//   S(x) = (A·T⁻¹)·inv_aes((T·A)·x + T·c) + c.

// GCC 12 flags its own AVX-512 intrinsics (the unused pass-through operands) as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "sm4/block_internal.hpp"

#define SM4_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

namespace crypto::sm4::detail {
namespace {

constexpr long long kPreAffine = 0x4c287db91a22505dLL;  // T·A
constexpr int kPreConstant = 0x3e;                      // T·c
constexpr long long kPostAffine = static_cast<long long>(0xf3ab34a974a6b589ULL);  // A·T⁻¹
constexpr int kPostConstant = 0xd3;                     // c

SM4_TARGET inline __m512i sbox(__m512i x) {
    const __m512i pre = _mm512_set1_epi64(kPreAffine);
    const __m512i post = _mm512_set1_epi64(kPostAffine);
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

SM4_TARGET void crypt16(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    const __m512i bswap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    __m512i x0 = _mm512_shuffle_epi8(_mm512_loadu_si512(in), bswap);
    __m512i x1 = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64), bswap);
    __m512i x2 = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 128), bswap);
    __m512i x3 = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 192), bswap);
    transpose(x0, x1, x2, x3);
    for (int i = 0; i < 32; i += 4) {
        x0 = round(x0, x1, x2, x3, rk[i]);
        x1 = round(x1, x2, x3, x0, rk[i + 1]);
        x2 = round(x2, x3, x0, x1, rk[i + 2]);
        x3 = round(x3, x0, x1, x2, rk[i + 3]);
    }
    // The output is X35, X34, X33, X32.
    transpose(x3, x2, x1, x0);
    _mm512_storeu_si512(out, _mm512_shuffle_epi8(x3, bswap));
    _mm512_storeu_si512(out + 64, _mm512_shuffle_epi8(x2, bswap));
    _mm512_storeu_si512(out + 128, _mm512_shuffle_epi8(x1, bswap));
    _mm512_storeu_si512(out + 192, _mm512_shuffle_epi8(x0, bswap));
}

}  // namespace

void crypt_blocks_gfni_avx512(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    for (; n >= kLanes; n -= kLanes, in += kLanes * kBlockSize, out += kLanes * kBlockSize) crypt16(rk, in, out);
    if (n == 0) return;
    // A short tail goes through one padded pass; the buffer is wiped since it held plaintext.
    alignas(64) std::uint8_t buffer[kLanes * kBlockSize] = {};
    std::memcpy(buffer, in, n * kBlockSize);
    crypt16(rk, buffer, buffer);
    std::memcpy(out, buffer, n * kBlockSize);
    volatile std::uint8_t* wipe = buffer;
    for (std::size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
}

}  // namespace crypto::sm4::detail
