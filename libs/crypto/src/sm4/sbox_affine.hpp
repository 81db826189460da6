#pragma once
// SM4's S-box in affine form around an inversion in the AES field, for the GF(2^8) affine
// instructions and for the portable constant-time rounds. SM4's S-box is A·inv(A·x + c) + c over its
// own field; through a field isomorphism T onto the AES field (where the instructions invert) it is
//   S(x) = (A·T⁻¹)·inv_aes((T·A)·x + T·c) + c.
// Matrices are 64-bit values in the instructions' encoding: output bit i of a byte is the parity of
// the byte AND byte (7 − i) of the matrix.

#include <array>
#include <bit>
#include <cstdint>

#include "sm4/tables.hpp"

namespace crypto::sm4::detail {

inline constexpr std::uint64_t kPreAffine = 0x4c287db91a22505dULL;   // T·A
inline constexpr std::uint8_t kPreConstant = 0x3e;                   // T·c
inline constexpr std::uint64_t kPostAffine = 0xf3ab34a974a6b589ULL;  // A·T⁻¹
inline constexpr std::uint8_t kPostConstant = 0xd3;                  // c

// The linear part of an affine map applied to one byte.
constexpr std::uint8_t apply_matrix(std::uint64_t m, std::uint8_t x) {
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        const auto row = static_cast<std::uint8_t>(m >> (8 * (7 - i)));
        out = static_cast<std::uint8_t>(out | ((std::popcount(static_cast<unsigned>(row & x)) & 1) << i));
    }
    return out;
}

// The matrix of a linear byte map, from its images of the eight unit bytes.
template <class F>
constexpr std::uint64_t matrix_of(F f) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t row = 0;
        for (int j = 0; j < 8; ++j) row |= static_cast<std::uint64_t>((f(static_cast<std::uint8_t>(1u << j)) >> i) & 1) << j;
        m |= row << (8 * (7 - i));
    }
    return m;
}

// Column j of a matrix: the output bits that input bit j flips (the byte image of 1 << j).
constexpr std::array<std::uint8_t, 8> columns_of(std::uint64_t m) {
    std::array<std::uint8_t, 8> c{};
    for (int j = 0; j < 8; ++j) c[static_cast<std::size_t>(j)] = apply_matrix(m, static_cast<std::uint8_t>(1u << j));
    return c;
}

// The inverse of an invertible matrix, by inverting its byte map.
constexpr std::uint64_t inverse_matrix(std::uint64_t m) {
    std::array<std::uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[apply_matrix(m, static_cast<std::uint8_t>(x))] = static_cast<std::uint8_t>(x);
    return matrix_of([&](std::uint8_t x) { return inv[x]; });
}

// ---- The serial rounds in the pre-affine basis ----
// With every word kept as U = Apre·X (byte by byte, no constant), a round's S-box input is
// y = Apre·(X1 ⊕ X2 ⊕ X3 ⊕ rk) ⊕ T·c = U1 ⊕ U2 ⊕ U3 ⊕ K with K = Apre·rk ⊕ T·c, so the pre-affine step
// leaves the chain. The round's output, Apre·L(Apost·inv(y) ⊕ c), splits by byte offset: L sends a byte
// at position k to positions k … k + 3 through four 8x8 maps C_d (d = 0 … 3), so
//   Apre·L(Apost·z) = G0·z ⊕ (G1·z <<< 8) ⊕ (G2·z <<< 16) ⊕ (G3·z <<< 24),   G_d = Apre·C_d·Apost,
// each G_d·inv(y) one affine-inverse instruction, and the constant c adds Apre·L(c·0x01010101).

// Byte d of L(v) for a byte v at position 0.
constexpr std::uint8_t round_linear_part(int d, std::uint8_t v) {
    return static_cast<std::uint8_t>(round_linear(v) >> (8 * d));
}

constexpr std::uint64_t folded_matrix(int d) {
    return matrix_of([d](std::uint8_t z) {
        return apply_matrix(kPreAffine, round_linear_part(d, apply_matrix(kPostAffine, z)));
    });
}

inline constexpr std::uint64_t kFolded0 = folded_matrix(0);
inline constexpr std::uint64_t kFolded1 = folded_matrix(1);
inline constexpr std::uint64_t kFolded3 = folded_matrix(3);
static_assert(folded_matrix(2) == kFolded1, "L moves a byte one and two places by the same map");

// Apre·L(c·0x01010101): every byte of L of a word of equal bytes is c <<< 2.
inline constexpr std::uint8_t kFoldedConstant =
    apply_matrix(kPreAffine, static_cast<std::uint8_t>((kPostConstant << 2) | (kPostConstant >> 6)));

// Back from the pre-affine basis at the end.
inline constexpr std::uint64_t kPreAffineInverse = inverse_matrix(kPreAffine);

// ---- The same rounds through the AES instruction ----
// AESENCLAST with a zero key gives SubBytes(y) = M_aes·inv(y) ⊕ 0x63 (ShiftRows moves nothing when
// the four columns are equal), so the folded maps take M_aes⁻¹ in: G'_d = G_d·M_aes⁻¹, and the constant
// 0x63 adds G'_0(0x63) ⊕ G'_3(0x63) to the round (G'_1 appears twice and cancels).

constexpr std::uint8_t rotl8(std::uint8_t v, int n) { return static_cast<std::uint8_t>((v << n) | (v >> (8 - n))); }

inline constexpr std::uint64_t kAesAffineInverse = inverse_matrix(
    matrix_of([](std::uint8_t x) { return static_cast<std::uint8_t>(x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4)); }));
inline constexpr std::uint8_t kAesConstant = 0x63;

constexpr std::uint64_t folded_aes_matrix(int d) {
    return matrix_of([d](std::uint8_t s) { return apply_matrix(folded_matrix(d), apply_matrix(kAesAffineInverse, s)); });
}
inline constexpr std::uint64_t kFoldedAes0 = folded_aes_matrix(0);
inline constexpr std::uint64_t kFoldedAes1 = folded_aes_matrix(1);
inline constexpr std::uint64_t kFoldedAes3 = folded_aes_matrix(3);
inline constexpr std::uint8_t kFoldedAesConstant = static_cast<std::uint8_t>(
    kFoldedConstant ^ apply_matrix(kFoldedAes0, kAesConstant) ^ apply_matrix(kFoldedAes3, kAesConstant));

// A linear byte map as two 16-entry tables, one per nibble: M(x) = low[x & 15] ⊕ high[x >> 4].
struct NibbleTables {
    std::array<std::uint8_t, 16> low, high;
};
constexpr NibbleTables nibble_tables(std::uint64_t m) {
    NibbleTables t{};
    for (int n = 0; n < 16; ++n) {
        t.low[static_cast<std::size_t>(n)] = apply_matrix(m, static_cast<std::uint8_t>(n));
        t.high[static_cast<std::size_t>(n)] = apply_matrix(m, static_cast<std::uint8_t>(n << 4));
    }
    return t;
}

}  // namespace crypto::sm4::detail
