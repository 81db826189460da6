// One block at a time with AES-NI and SSSE3, for chained modes on CPUs without GFNI. The same rounds as
// serial_gfni.cpp, in the pre-affine basis: the AES instruction does the inversion, and the folded maps
// of the round's output are nibble look-ups in registers (16-entry shuffles, the same for every value).

#include <immintrin.h>
#include <openssl/crypto.h>

#include "sm4/block_internal.hpp"
#include "sm4/sbox_affine.hpp"

// A function with this attribute may run only on a CPU that has all three extensions, so the
// caller must settle that before the call.
#define SM4_SERIAL_TARGET __attribute__((target("aes,ssse3,sse4.1")))

namespace crypto::sm4::detail {
namespace {

using V = __m128i;

SM4_SERIAL_TARGET inline V load_table(const std::array<std::uint8_t, 16>& t) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
}

// A linear byte map through its nibble tables.
struct Map {
    // low[v] is the image of v and high[v] that of v << 4; the map being linear, a byte's image is
    // the XOR of the two.
    V low, high;
    explicit Map(const NibbleTables& t) : low(load_table(t.low)), high(load_table(t.high)) {}
};

struct Consts {
    Map pre{nibble_tables(kPreAffine)};
    Map back{nibble_tables(kPreAffineInverse)};
    Map g0{nibble_tables(kFoldedAes0)};
    Map g1{nibble_tables(kFoldedAes1)};
    Map g3{nibble_tables(kFoldedAes3)};
    V nibble = _mm_set1_epi8(0x0f);
    V constant = _mm_set1_epi8(static_cast<char>(kFoldedAesConstant));
    V byte_swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Byte shuffles act as 32-bit left rotations: 0x11223344 lies in memory as 44 33 22 11, rol8
    // turns that into 11 44 33 22, which is 0x22334411.
    V rol8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    V rol16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    V rol24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
};

SM4_SERIAL_TARGET inline V apply(const Map& m, V low, V high) {
    return _mm_xor_si128(_mm_shuffle_epi8(m.low, low), _mm_shuffle_epi8(m.high, high));
}
SM4_SERIAL_TARGET inline V apply(const Consts& c, const Map& m, V x) {
    // The 16-bit shift pulls in bits of the neighbouring byte, which the mask removes. A set bit 7
    // in an index would also make the shuffle return zero. For 0xa7 the indices are 7 and 0xa.
    return apply(m, _mm_and_si128(x, c.nibble), _mm_and_si128(_mm_srli_epi16(x, 4), c.nibble));
}

struct SerialKeys {
    alignas(16) std::uint32_t k[32];
};

// K_i = Apre·rk_i ⊕ T·c, as in serial_gfni.cpp.
SM4_SERIAL_TARGET inline void prepare_keys(const Consts& c, const RoundKeys& rk, SerialKeys& out) {
    const V constant = _mm_set1_epi8(static_cast<char>(kPreConstant));
    for (int i = 0; i < 32; i += 4) {
        const V x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk.data() + i));
        _mm_store_si128(reinterpret_cast<__m128i*>(out.k + i), _mm_xor_si128(apply(c, c.pre, x), constant));
    }
}

// Each register repeats one word in all four lanes, and rounds depends on that.
struct State {
    V u0, u1, u2, u3;
};

SM4_SERIAL_TARGET inline State split(V u) {
    return State{_mm_shuffle_epi32(u, 0x00), _mm_shuffle_epi32(u, 0x55), _mm_shuffle_epi32(u, 0xaa),
                 _mm_shuffle_epi32(u, 0xff)};
}

SM4_SERIAL_TARGET inline V to_basis(const Consts& c, const std::uint8_t* block) {
    return apply(c, c.pre, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), c.byte_swap));
}

SM4_SERIAL_TARGET inline void store_block(const Consts& c, const State& s, std::uint8_t* out) {
    // Lane 0 receives u3 and lane 3 receives u0, as SM4 outputs its last four words in reverse
    // order.
    const V words = _mm_unpacklo_epi64(_mm_unpacklo_epi32(s.u3, s.u2), _mm_unpacklo_epi32(s.u1, s.u0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(apply(c, c.back, words), c.byte_swap));
}

SM4_SERIAL_TARGET inline State rounds(const Consts& c, State s, const SerialKeys& keys) {
    V y = _mm_xor_si128(_mm_xor_si128(s.u1, s.u2), _mm_xor_si128(s.u3, _mm_set1_epi32(static_cast<int>(keys.k[0]))));
    for (int i = 0; i < 32; ++i) {
        // With a zero key this is ShiftRows plus SubBytes. ShiftRows only moves bytes between
        // columns, and the four columns are equal, so just the S-box takes effect.
        const V sub = _mm_aesenclast_si128(y, _mm_setzero_si128());
        const V low = _mm_and_si128(sub, c.nibble), high = _mm_and_si128(_mm_srli_epi16(sub, 4), c.nibble);
        const V g1 = apply(c.g1, low, high);
        const V g3 = apply(c.g3, low, high);
        const V g0 = apply(c.g0, low, high);
        const V r8 = _mm_shuffle_epi8(g1, c.rol8), r16 = _mm_shuffle_epi8(g1, c.rol16), r24 = _mm_shuffle_epi8(g3, c.rol24);
        // As in serial_gfni.cpp: everything but the S-box's terms is summed before they arrive.
        const V k = _mm_set1_epi32(static_cast<int>(keys.k[i + 1 < 32 ? i + 1 : 0]));
        // The next input y is p ⊕ U_{i+4}, so XORing p once more gives the new word. Round 31 has
        // no next key: k[0] keeps the index inside the array, cancels out of u4, and y is not read
        // again.
        const V p = _mm_xor_si128(_mm_xor_si128(s.u2, s.u3), k);
        const V a = _mm_xor_si128(_mm_xor_si128(p, _mm_xor_si128(s.u0, c.constant)), g0);
        y = _mm_xor_si128(_mm_xor_si128(r8, r16), _mm_xor_si128(a, r24));
        const V u4 = _mm_xor_si128(y, p);  // U_{i+4}
        s = State{s.u1, s.u2, s.u3, u4};
    }
    return s;
}

}  // namespace

SM4_SERIAL_TARGET void crypt_block_aesni(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    const Consts c;
    SerialKeys keys;
    prepare_keys(c, rk, keys);
    store_block(c, rounds(c, split(to_basis(c, in)), keys), out);
    // K_i gives rk_i away, since the map can be inverted. A plain memset just before the return
    // could be optimised out.
    OPENSSL_cleanse(&keys, sizeof keys);
}

SM4_SERIAL_TARGET void cbc_encrypt_aesni(const RoundKeys& rk, const std::uint8_t* iv, const std::uint8_t* in,
                                          std::uint8_t* out, std::size_t n) {
    const Consts c;
    SerialKeys keys;
    prepare_keys(c, rk, keys);
    const State first = split(to_basis(c, iv));
    // Reversed to look like the state after a block: chained.u3 is word 0 of the IV, just as U_35
    // is word 0 of a ciphertext block.
    State chained{first.u3, first.u2, first.u1, first.u0};
    for (std::size_t b = 0; b < n; ++b) {
        const State plain = split(to_basis(c, in + 16 * b));
        const State s = rounds(c,
                               State{_mm_xor_si128(plain.u0, chained.u3), _mm_xor_si128(plain.u1, chained.u2),
                                     _mm_xor_si128(plain.u2, chained.u1), _mm_xor_si128(plain.u3, chained.u0)},
                               keys);
        store_block(c, s, out + 16 * b);
        // Chaining from the state spares converting the ciphertext back into the basis, and lets
        // out be the same buffer as in.
        chained = s;
    }
    OPENSSL_cleanse(&keys, sizeof keys);
}

}  // namespace crypto::sm4::detail
