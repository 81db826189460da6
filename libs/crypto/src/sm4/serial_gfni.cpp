// One block at a time with GFNI and AVX-512VL: the path of CBC encryption, where every block waits for
// the one before it, so the latency of a round decides. The words live in the pre-affine basis of
// sbox_affine.hpp, which takes the S-box's first affine step out of the chain: a round is three
// affine-inverse instructions side by side (one per byte offset of L), three rotations and two
// three-way XORs. Every step is the same whatever the data, with no table look-up.

#include <immintrin.h>
#include <openssl/crypto.h>

#include "sm4/block_internal.hpp"
#include "sm4/sbox_affine.hpp"

#define SM4_SERIAL_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl,gfni")))

namespace crypto::sm4::detail {
namespace {

using V = __m128i;

// The round keys in the pre-affine basis with the S-box's constant: K_i = Apre·rk_i ⊕ T·c. Key material
// like the round keys themselves: wiped after use.
struct SerialKeys {
    alignas(64) std::uint32_t k[32];
};

SM4_SERIAL_TARGET inline void prepare_keys(const RoundKeys& rk, SerialKeys& out) {
    const __m512i pre = _mm512_set1_epi64(static_cast<long long>(kPreAffine));
    for (int half = 0; half < 2; ++half) {
        const __m512i x = _mm512_loadu_si512(rk.data() + 16 * half);
        _mm512_store_si512(out.k + 16 * half, _mm512_gf2p8affine_epi64_epi8(x, pre, kPreConstant));
    }
}

SM4_SERIAL_TARGET inline V xor3(V a, V b, V c) { return _mm_ternarylogic_epi32(a, b, c, 0x96); }
SM4_SERIAL_TARGET inline V splat(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }

struct State {
    V u0, u1, u2, u3;  // the last four words in the pre-affine basis, every lane alike
};

// Round i: u0 … u3 hold U_i … U_{i+3} and y = U_{i+1} ⊕ U_{i+2} ⊕ U_{i+3} ⊕ K_i; afterwards they hold
// U_{i+1} … U_{i+4} and y the next round's input (when `next` is set).
template <bool next>
SM4_SERIAL_TARGET inline void round(State& s, V& y, const SerialKeys& keys, int i) {
    const V m0 = _mm_set1_epi64x(static_cast<long long>(kFolded0));
    const V m1 = _mm_set1_epi64x(static_cast<long long>(kFolded1));
    const V m3 = _mm_set1_epi64x(static_cast<long long>(kFolded3));
    const V lc = _mm_set1_epi8(static_cast<char>(kFoldedConstant));
    const V g0 = _mm_gf2p8affineinv_epi64_epi8(y, m0, 0);
    const V g1 = _mm_gf2p8affineinv_epi64_epi8(y, m1, 0);
    const V g3 = _mm_gf2p8affineinv_epi64_epi8(y, m3, 0);
    if constexpr (next) {
        // y' = U_{i+2} ⊕ U_{i+3} ⊕ U_{i+4} ⊕ K_{i+1} with U_{i+4} = U_i ⊕ V_i ⊕ lc: all but V_i is known
        // before the S-box, so only the sum of V_i's four terms is left on the chain. (Of the orders
        // tried for that sum, this one is the fastest: the affine results reach the vector ALU late.)
        const V p = xor3(s.u2, s.u3, splat(keys.k[i + 1]));
        const V w = xor3(p, s.u0, lc);
        const V a = _mm_xor_si128(w, g0);
        const V b = xor3(a, _mm_rol_epi32(g1, 8), _mm_rol_epi32(g1, 16));
        y = _mm_xor_si128(b, _mm_rol_epi32(g3, 24));
        s.u0 = _mm_xor_si128(y, p);  // U_{i+4}
    } else {
        const V v = xor3(g0, _mm_rol_epi32(g1, 8), _mm_rol_epi32(g1, 16));
        s.u0 = xor3(v, _mm_rol_epi32(g3, 24), _mm_xor_si128(s.u0, lc));
    }
    const V t = s.u0;
    s.u0 = s.u1;
    s.u1 = s.u2;
    s.u2 = s.u3;
    s.u3 = t;
}

SM4_SERIAL_TARGET inline V byte_swap_words() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// A block's four words in the pre-affine basis, lane k holding word k.
SM4_SERIAL_TARGET inline V to_basis(V block) {
    return _mm_gf2p8affine_epi64_epi8(_mm_shuffle_epi8(block, byte_swap_words()),
                                      _mm_set1_epi64x(static_cast<long long>(kPreAffine)), 0);
}

// U_32 … U_35 as one register in output order (lane 0 = U_35), still in the basis.
SM4_SERIAL_TARGET inline V output_words(const State& s) {
    const V high = _mm_blend_epi32(s.u3, s.u2, 0x2);
    return _mm_blend_epi32(high, _mm_blend_epi32(s.u1, s.u0, 0x8), 0xc);
}

// The output block X35 ‖ X34 ‖ X33 ‖ X32 from output_words.
SM4_SERIAL_TARGET inline V from_basis(V words) {
    words = _mm_gf2p8affine_epi64_epi8(words, _mm_set1_epi64x(static_cast<long long>(kPreAffineInverse)), 0);
    return _mm_shuffle_epi8(words, byte_swap_words());
}

// Word k of a block in the basis into a register of its own, every lane alike.
SM4_SERIAL_TARGET inline State split(V u) {
    return State{_mm_shuffle_epi32(u, 0x00), _mm_shuffle_epi32(u, 0x55), _mm_shuffle_epi32(u, 0xaa),
                 _mm_shuffle_epi32(u, 0xff)};
}

// 32 rounds: U_0 … U_3 in, U_32 … U_35 out.
SM4_SERIAL_TARGET inline State rounds(State s, const SerialKeys& keys) {
    V y = xor3(s.u1, s.u2, _mm_xor_si128(s.u3, splat(keys.k[0])));
    for (int i = 0; i < 31; ++i) round<true>(s, y, keys, i);
    round<false>(s, y, keys, 31);
    return s;
}

}  // namespace

SM4_SERIAL_TARGET void crypt_block_gfni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    SerialKeys keys;
    prepare_keys(rk, keys);
    const State s = rounds(split(to_basis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)))), keys);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), from_basis(output_words(s)));
    OPENSSL_cleanse(&keys, sizeof keys);
}

SM4_SERIAL_TARGET void cbc_encrypt_gfni(const RoundKeys& rk, const std::uint8_t* iv, const std::uint8_t* in,
                                         std::uint8_t* out, std::size_t n) {
    SerialKeys keys;
    prepare_keys(rk, keys);
    // The basis is linear, so the chaining XOR happens in it, word by word: Apre·(P ⊕ C) = Apre·P ⊕ Apre·C.
    // The next block's first round needs only U_32 … U_34 of this one, so it starts before the last
    // round here is done.
    State chained = split(to_basis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv))));
    chained = State{chained.u3, chained.u2, chained.u1, chained.u0};
    for (std::size_t b = 0; b < n; ++b) {
        const State plain = split(to_basis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b))));
        // Ciphertext word k is U_{35 − k}: the previous block's state reversed.
        const State s = rounds(State{_mm_xor_si128(plain.u0, chained.u3), _mm_xor_si128(plain.u1, chained.u2),
                                     _mm_xor_si128(plain.u2, chained.u1), _mm_xor_si128(plain.u3, chained.u0)},
                               keys);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), from_basis(output_words(s)));
        chained = s;
    }
    OPENSSL_cleanse(&keys, sizeof keys);
}

SM4_SERIAL_TARGET std::uint32_t sbox_word_gfni(std::uint32_t x) {
    V v = _mm_cvtsi32_si128(static_cast<int>(x));
    v = _mm_gf2p8affine_epi64_epi8(v, _mm_set1_epi64x(static_cast<long long>(kPreAffine)), kPreConstant);
    v = _mm_gf2p8affineinv_epi64_epi8(v, _mm_set1_epi64x(static_cast<long long>(kPostAffine)), kPostConstant);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace crypto::sm4::detail
