#include "sm3/compress.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace crypto::detail {
namespace {

#define SM3_INLINE inline __attribute__((always_inline))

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

SM3_INLINE std::uint32_t p0(std::uint32_t x) noexcept { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
SM3_INLINE std::uint32_t p1(std::uint32_t x) noexcept { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

// W[j] for j >= 16, from the words of the last 16 rounds.
template <int J>
SM3_INLINE void expand(std::uint32_t* w) noexcept {
    w[J] = p1(w[J - 16] ^ w[J - 9] ^ std::rotl(w[J - 3], 15)) ^ std::rotl(w[J - 13], 7) ^ w[J - 6];
}

// Round J over registers kept in place: instead of shifting A..D and E..H every round, the roles
// rotate through v[0..3] and v[4..7], so a round writes only the two registers it computes.
template <int J>
SM3_INLINE void round(std::uint32_t* v, std::uint32_t* w) noexcept {
    constexpr int ia = (0 - J) & 3, ib = (1 - J) & 3, ic = (2 - J) & 3, id = (3 - J) & 3;
    std::uint32_t &a = v[ia], &b = v[ib], &c = v[ic], &d = v[id];
    std::uint32_t &e = v[4 + ia], &f = v[4 + ib], &g = v[4 + ic], &h = v[4 + id];

    // W[J + 4] is produced just before the round that first needs it.
    if constexpr (J + 4 >= 16) expand<J + 4>(w);

    const std::uint32_t a12 = std::rotl(a, 12);
    const std::uint32_t ss1 = std::rotl(a12 + e + kRotatedT[J], 7);
    const std::uint32_t ss2 = ss1 ^ a12;
    std::uint32_t ff, gg;
    if constexpr (J < 16) {
        ff = a ^ b ^ c;
        gg = e ^ f ^ g;
    } else {
        ff = (a & b) | (c & (a | b));
        gg = g ^ (e & (f ^ g));
    }
    d = ff + d + ss2 + (w[J] ^ w[J + 4]);  // TT1, the next A
    h = gg + h + ss1 + w[J];              // TT2 before P0, the next E
    b = std::rotl(b, 9);
    f = std::rotl(f, 19);
    h = p0(h);
}

template <std::size_t... J>
SM3_INLINE void all_rounds(std::uint32_t* v, std::uint32_t* w, std::index_sequence<J...>) noexcept {
    (round<static_cast<int>(J)>(v, w), ...);
}

}  // namespace

void sm3_compress(std::array<std::uint32_t, 8>& chain, const std::uint8_t* blocks, std::size_t count) noexcept {
    std::uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = chain[i];
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[68];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        std::uint32_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = s[i];
        // 64 is a multiple of the 4-round rotation, so the registers end in their starting roles.
        all_rounds(v, w, std::make_index_sequence<64>{});
        for (int i = 0; i < 8; ++i) s[i] ^= v[i];
    }
    for (int i = 0; i < 8; ++i) chain[i] = s[i];
}

}  // namespace crypto::detail
