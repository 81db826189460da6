// Scalar multiplications of the fixed-width core: the fixed-base comb, the constant-time variable-base
// ladder of signed windows, and the variable-time joint multiplication of verification.

#include <algorithm>
#include <memory>
#include <type_traits>

#include "sm2/core/arith.hpp"
#include "sm2/core/point_impl.hpp"
#include "sm2/core/select.hpp"

namespace crypto::sm2::core {

using namespace detail;

namespace {

std::unique_ptr<CombTable> build_comb_table() {
    auto table = std::make_unique<CombTable>();
    Jac base = jac_from_affine(generator());
    std::array<Jac, kCombEntries> multiples;
    for (std::size_t i = 0; i < kCombWindows; ++i) {
        multiples[0] = base;
        multiples[1] = dbl_formula(base);
        for (std::size_t j = 2; j < kCombEntries; ++j) multiples[j] = jac_add_vartime(multiples[j - 1], base);
        jac_to_affine_batch(multiples, (*table)[i]);
        base = dbl_formula(multiples[kCombEntries - 1]);  // 64·B = 2^6·B
    }
    return table;
}

// Bits pos … pos + width − 1 of k; positions below 0 or from 256 on read as 0. The position depends on
// the window index only, never on k.
std::uint32_t chunk_at(const Sc& k, int pos, unsigned width) {
    const u64 words[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
    u64 value;
    if (pos < 0) {
        value = words[0] << static_cast<unsigned>(-pos);
    } else {
        unsigned idx = static_cast<unsigned>(pos) / 64, sh = static_cast<unsigned>(pos) % 64;
        value = words[idx] >> sh;
        if (sh + width > 64) value |= words[idx + 1] << (64 - sh);
    }
    return static_cast<std::uint32_t>(value & ((u64{1} << width) - 1));
}

// Masked scan: every entry is read whatever the digit, so the access pattern reveals nothing.
template <class Point, std::size_t N>
Point select(const std::array<Point, N>& table, std::uint32_t magnitude, std::uint32_t sign) {
    static_assert(sizeof(Point) % sizeof(u64) == 0 && std::is_trivially_copyable_v<Point>);
    constexpr std::size_t kWords = sizeof(Point) / sizeof(u64);
    Point q;
    select_words<kWords>(reinterpret_cast<u64*>(&q), reinterpret_cast<const u64*>(table.data()), N, magnitude);
    cmov(q.y, neg(q.y), mask_if(sign));
    return q;
}

template <class Point>
Point signed_entry(const Point& entry, std::uint32_t sign) {
    Point q = entry;
    if (sign) q.y = neg(q.y);
    return q;
}

// Width-w non-adjacent form of t (w ≤ 8): odd digits in (−2^(w−1), 2^(w−1)), at most 257 of them.
int wnaf(const Sc& t, unsigned w, std::int8_t digits[258]) {
    u64 k[5] = {t.v[0], t.v[1], t.v[2], t.v[3], 0};
    const int full = 1 << w, half = full >> 1;
    int len = 0;
    while ((k[0] | k[1] | k[2] | k[3] | k[4]) != 0) {
        std::int8_t d = 0;
        if (k[0] & 1) {
            int low = static_cast<int>(k[0] & static_cast<u64>(full - 1));
            d = static_cast<std::int8_t>(low >= half ? low - full : low);
            // k ← k − d: a positive d only clears the low bits; a negative one adds |d| with a carry
            if (d > 0) {
                k[0] -= static_cast<u64>(d);
            } else {
                u64 carry = static_cast<u64>(-d);
                for (int i = 0; i < 5 && carry; ++i) {
                    k[i] += carry;
                    carry = k[i] < carry ? 1 : 0;
                }
            }
        }
        digits[len++] = d;
        for (int i = 0; i < 4; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
        k[4] >>= 1;
    }
    return len;
}

// G, 3G, …, 127G in affine form: the window-8 digits of verification's s·G.
constexpr unsigned kBaseWindow = 8;
using BaseOddMultiples = std::array<Aff, 1u << (kBaseWindow - 2)>;
const BaseOddMultiples& base_odd_multiples() {
    static const std::unique_ptr<BaseOddMultiples> table = [] {
        std::array<Jac, BaseOddMultiples{}.size()> odd;
        odd[0] = jac_from_affine(generator());
        const Jac twice = dbl_formula(odd[0]);
        for (std::size_t j = 1; j < odd.size(); ++j) odd[j] = jac_add_vartime(odd[j - 1], twice);
        auto out = std::make_unique<BaseOddMultiples>();
        jac_to_affine_batch(odd, *out);
        return out;
    }();
    return *table;
}

void add_comb_vartime(Jac& acc, const Sc& s) {
    const CombTable& table = comb_table();
    for (unsigned i = 0; i < kCombWindows; ++i) {
        std::uint32_t m, sign;
        recode_digit(s, 6, i, m, sign);
        if (m != 0) acc = jac_add_mixed_vartime(acc, signed_entry(table[i][m - 1], sign));
    }
}

}  // namespace

const CombTable& comb_table() {
    static const std::unique_ptr<CombTable> table = build_comb_table();
    return *table;
}

void recode_digit(const Sc& k, unsigned bits, unsigned i, std::uint32_t& magnitude, std::uint32_t& sign) {
    std::uint32_t c = chunk_at(k, static_cast<int>(bits * i) - 1, bits + 1);
    std::uint32_t s = c >> bits;
    std::uint32_t t = (c ^ (0u - s)) & ((1u << (bits + 1)) - 1);  // 2^(bits+1) − 1 − c for a set sign
    magnitude = (t >> 1) + (t & 1);
    sign = s;
}

Jac mul_base(const Sc& k) {
    // Windows are added from the lowest up. For 0 < k < n a partial sum never equals ± the next entry
    // (its magnitude stays below 2^(6i)), so the only special case left is an accumulator still at
    // infinity, which a mask handles.
    Sc kk = sc_reduce(k);
    const CombTable& table = comb_table();
    Jac acc = jac_infinity();
    u64 acc_inf = ~u64{0};
    for (unsigned i = 0; i < kCombWindows; ++i) {
        std::uint32_t m, sign;
        recode_digit(kk, 6, i, m, sign);
        Aff q = select(table[i], m, sign);
        AddParts parts;
        Jac sum = add_mixed_formula(acc, q, parts);
        cmov(sum, Jac{q.x, q.y, one()}, acc_inf);
        u64 zero_digit = eq32_mask(m, 0);
        cmov(sum, acc, zero_digit);
        acc = sum;
        acc_inf &= zero_digit;
        wipe(q);
        m = sign = 0;
    }
    cmov(acc, jac_infinity(), acc_inf);
    wipe(kk);
    return acc;
}

Jac mul_point(const Jac& p, const Sc& k) {
    // Signed 5-bit windows from the top. Before the last window the accumulator is a multiple of 32
    // times a number far below n, so it can never equal ± a table entry; the last addition is the
    // complete one.
    constexpr unsigned kBits = 5, kWindows = 52;
    Sc kk = sc_reduce(k);
    std::array<Jac, 16> table;
    table[0] = p;
    table[1] = dbl_formula(p);
    AddParts parts;
    for (std::size_t j = 2; j < table.size(); ++j) table[j] = add_formula(table[j - 1], p, parts);

    std::uint32_t m, sign;
    recode_digit(kk, kBits, kWindows - 1, m, sign);
    Jac acc = select(table, m, sign);
    u64 acc_inf = eq32_mask(m, 0);
    for (unsigned i = kWindows - 1; i-- > 0;) {
        for (unsigned d = 0; d < kBits; ++d) acc = dbl_formula(acc);
        recode_digit(kk, kBits, i, m, sign);
        Jac q = select(table, m, sign);
        Jac sum = add_formula(acc, q, parts);
        if (i == 0) {
            u64 equal = zero_mask(parts.h) & zero_mask(parts.r);
            cmov(sum, dbl_formula(acc), equal);
        }
        cmov(sum, q, acc_inf);
        u64 zero_digit = eq32_mask(m, 0);
        cmov(sum, acc, zero_digit);
        acc = sum;
        acc_inf &= zero_digit;
        wipe(q);
    }
    cmov(acc, jac_infinity(), acc_inf | zero_mask(p.z));
    normalise_infinity(acc);
    wipe(kk);
    wipe(table);
    m = sign = 0;
    return acc;
}

Jac mul_double_vartime(const Sc& s, const Jac& p, const Sc& t) {
    // One doubling chain for both: t in width-5 digits over P's odd multiples, s in width-8 digits over
    // G's precomputed ones.
    std::int8_t t_digits[258] = {}, s_digits[258] = {};
    const bool has_p = !fe_is_zero(p.z);
    const int t_len = has_p ? wnaf(sc_reduce(t), 5, t_digits) : 0;
    const int s_len = wnaf(sc_reduce(s), kBaseWindow, s_digits);
    std::array<Jac, 8> odd;  // P, 3P, …, 15P
    if (has_p) {
        odd[0] = p;
        const Jac twice = dbl_formula(p);
        for (std::size_t j = 1; j < odd.size(); ++j) odd[j] = jac_add_vartime(odd[j - 1], twice);
    }
    const BaseOddMultiples& g = base_odd_multiples();
    Jac acc = jac_infinity();
    for (int i = std::max(t_len, s_len) - 1; i >= 0; --i) {
        if (!fe_is_zero(acc.z)) acc = dbl_formula(acc);
        if (const int d = t_digits[i]; d > 0) {
            acc = jac_add_vartime(acc, odd[static_cast<std::size_t>(d / 2)]);
        } else if (d < 0) {
            acc = jac_add_vartime(acc, jac_neg(odd[static_cast<std::size_t>(-d / 2)]));
        }
        if (const int d = s_digits[i]; d != 0)
            acc = jac_add_mixed_vartime(acc, signed_entry(g[static_cast<std::size_t>((d < 0 ? -d : d) / 2)], d < 0));
    }
    return acc;
}

Jac mul_base_vartime(const Sc& k) {
    Jac acc = jac_infinity();
    add_comb_vartime(acc, sc_reduce(k));
    return acc;
}

}  // namespace crypto::sm2::core
