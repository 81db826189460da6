// SM4 over 8 blocks at once with AES-NI and SSSE3, for CPUs without GFNI. The blocks are transposed
// (one register per word, four blocks per register, two register sets interleaved), and the S-box goes
// through the AES one: SM4's S-box and AES's are both affine around an inversion in GF(2^8), so
//   S(x) = M_post·SubBytes_aes(M_pre·x + c_pre) + c_post,
// the affine maps done as two 16-entry nibble look-ups each. AESENCLAST also applies ShiftRows, which
// one byte shuffle undoes.

#include <immintrin.h>

#include <cstring>

#include "sm4/block_internal.hpp"

#define SM4_TARGET __attribute__((target("aes,ssse3,sse4.1")))

namespace crypto::sm4::detail {
namespace {

constexpr std::size_t kSets = 2;
constexpr std::size_t kBlocksPerPass = 4 * kSets;

struct Consts {
    __m128i pre_lo, pre_hi, post_lo, post_hi, low_nibbles, inv_shift_rows, bswap, rol8, rol16, rol24;
};

SM4_TARGET inline Consts make_consts() {
    Consts c;
    c.pre_lo = _mm_setr_epi8(0x3e, (char)0xb2, 0x0e, (char)0x82, (char)0xbb, 0x37, (char)0x8b, 0x07, (char)0xa1, 0x2d,
                             (char)0x91, 0x1d, 0x24, (char)0xa8, 0x14, (char)0x98);
    c.pre_hi = _mm_setr_epi8(0x00, (char)0xdc, 0x2e, (char)0xf2, (char)0xc5, 0x19, (char)0xeb, 0x37, 0x08, (char)0xd4,
                             0x26, (char)0xfa, (char)0xcd, 0x11, (char)0xe3, 0x3f);
    c.post_lo = _mm_setr_epi8(0x6c, (char)0xd4, (char)0xa6, 0x1e, 0x52, (char)0xea, (char)0x98, 0x20, 0x0b, (char)0xb3,
                              (char)0xc1, 0x79, 0x35, (char)0x8d, (char)0xff, 0x47);
    c.post_hi = _mm_setr_epi8(0x00, (char)0xe0, 0x50, (char)0xb0, (char)0x9d, 0x7d, (char)0xcd, 0x2d, (char)0xc0, 0x20,
                              (char)0x90, 0x70, 0x5d, (char)0xbd, 0x0d, (char)0xed);
    c.low_nibbles = _mm_set1_epi8(0x0f);
    c.inv_shift_rows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
    c.bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    c.rol8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    c.rol16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    c.rol24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    return c;
}

SM4_TARGET inline __m128i affine(__m128i x, __m128i lo, __m128i hi, __m128i mask) {
    const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
    const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), mask));
    return _mm_xor_si128(l, h);
}

SM4_TARGET inline __m128i sbox(const Consts& c, __m128i x) {
    x = affine(x, c.pre_lo, c.pre_hi, c.low_nibbles);
    x = _mm_shuffle_epi8(_mm_aesenclast_si128(x, _mm_setzero_si128()), c.inv_shift_rows);
    return affine(x, c.post_lo, c.post_hi, c.low_nibbles);
}

// L(t) = t ^ (t <<< 24) ^ ((t ^ (t <<< 8) ^ (t <<< 16)) <<< 2).
SM4_TARGET inline __m128i linear(const Consts& c, __m128i t) {
    const __m128i u = _mm_xor_si128(_mm_xor_si128(t, _mm_shuffle_epi8(t, c.rol8)), _mm_shuffle_epi8(t, c.rol16));
    const __m128i u2 = _mm_or_si128(_mm_slli_epi32(u, 2), _mm_srli_epi32(u, 30));
    return _mm_xor_si128(_mm_xor_si128(t, _mm_shuffle_epi8(t, c.rol24)), u2);
}

SM4_TARGET inline void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

SM4_TARGET void crypt8(const Consts& c, const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    __m128i x[kSets][4];
    for (std::size_t s = 0; s < kSets; ++s) {
        for (std::size_t w = 0; w < 4; ++w)
            x[s][w] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * s + 16 * w)), c.bswap);
        transpose(x[s][0], x[s][1], x[s][2], x[s][3]);
    }
    for (int i = 0; i < 32; ++i) {
        const __m128i k = _mm_set1_epi32(static_cast<int>(rk[static_cast<std::size_t>(i)]));
        // Round i replaces word i mod 4 with X(i+4).
        const int w0 = i & 3, w1 = (i + 1) & 3, w2 = (i + 2) & 3, w3 = (i + 3) & 3;
        for (std::size_t s = 0; s < kSets; ++s) {
            __m128i t = _mm_xor_si128(_mm_xor_si128(x[s][w1], x[s][w2]), _mm_xor_si128(x[s][w3], k));
            x[s][w0] = _mm_xor_si128(x[s][w0], linear(c, sbox(c, t)));
        }
    }
    // The output is X35, X34, X33, X32.
    for (std::size_t s = 0; s < kSets; ++s) {
        transpose(x[s][3], x[s][2], x[s][1], x[s][0]);
        for (std::size_t w = 0; w < 4; ++w)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * s + 16 * w), _mm_shuffle_epi8(x[s][3 - w], c.bswap));
    }
}

}  // namespace

SM4_TARGET std::uint32_t sbox_word_aesni(std::uint32_t x) {
    const Consts c = make_consts();
    const __m128i v = _mm_set1_epi32(static_cast<int>(x));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sbox(c, v)));
}

SM4_TARGET void crypt_blocks_aesni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    const Consts c = make_consts();
    for (; n >= kBlocksPerPass; n -= kBlocksPerPass, in += kBlocksPerPass * kBlockSize, out += kBlocksPerPass * kBlockSize)
        crypt8(c, rk, in, out);
    if (n == 0) return;
    // A short tail goes through one padded pass; the buffer is wiped since it held plaintext.
    alignas(16) std::uint8_t buffer[kBlocksPerPass * kBlockSize] = {};
    std::memcpy(buffer, in, n * kBlockSize);
    crypt8(c, rk, buffer, buffer);
    std::memcpy(out, buffer, n * kBlockSize);
    volatile std::uint8_t* wipe = buffer;
    for (std::size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
}

}  // namespace crypto::sm4::detail
