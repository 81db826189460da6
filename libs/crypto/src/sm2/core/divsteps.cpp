// Constant-time modular inversion by Bernstein and Yang's divsteps ("safegcd"), in the half-delta
// form: with ζ = −(δ + 1/2), starting from (ζ, f, g) = (−1, m, x), each step is
//   (−ζ − 2, g, (g − f)/2)             when ζ < 0 and g is odd,
//   (ζ − 1, f, (g + (g mod 2)·f)/2)     otherwise,
// and after 590 of them a 256-bit input has g = 0 and f = ±gcd(m, x) = ±1 (the bound proven for this
// form, against 741 for the original one). Beside (f, g) the same steps carry (d, e) modulo m with
// f ≡ d·x and g ≡ e·x, so the last d, with the sign of f, is x⁻¹. The steps run in batches of 59 on
// the low words alone; each batch's transition matrix is then applied to the whole numbers. Nothing
// branches on, or indexes by, the values.

#include "sm2/core/divsteps.hpp"

namespace crypto::sm2::core::detail {

namespace {

using i64 = std::int64_t;
__extension__ typedef __int128 i128;

constexpr int kBatch = 62;      // bits per limb, and the scale 2^62 of every transition matrix
constexpr int kSteps = 59;      // divsteps per batch: the matrix starts at 2^3 and doubles each step
constexpr int kBatches = 10;    // 590 divsteps
constexpr i64 kLimbMask = (i64{1} << kBatch) - 1;
static_assert(kSteps * kBatches >= 590, "enough divsteps for 256-bit inputs");

// A signed number Σ v[i]·2^(62·i): v[0..3] in [0, 2^62), v[4] carrying the sign.
struct Signed62 {
    i64 v[5];
};

Signed62 from_limbs(const u64 a[4]) {
    return Signed62{{static_cast<i64>(a[0] & kLimbMask), static_cast<i64>((a[0] >> 62 | a[1] << 2) & kLimbMask),
                     static_cast<i64>((a[1] >> 60 | a[2] << 4) & kLimbMask),
                     static_cast<i64>((a[2] >> 58 | a[3] << 6) & kLimbMask), static_cast<i64>(a[3] >> 56)}};
}

// For a value in [0, 2^256).
void to_limbs(const Signed62& s, u64 out[4]) {
    const auto w = [&](int i) { return static_cast<u64>(s.v[i]); };
    out[0] = w(0) | w(1) << 62;
    out[1] = w(1) >> 2 | w(2) << 60;
    out[2] = w(2) >> 4 | w(3) << 58;
    out[3] = w(3) >> 6 | w(4) << 56;
}

// 2^62 times the transition matrix of 59 divsteps, as found from the low words of f and g.
struct Matrix {
    i64 u, v, q, r;
};

// The scaled matrix keeps 2^(3+i)·(f_i, g_i) = (u v; q r)·(f_0, g_0). A step adds ±f to g when g is odd
// (− when ζ < 0), then, when ζ < 0 and g was odd, adds the new g to f (which makes f the old g) and
// turns ζ into −ζ − 2, else ζ − 1; last it halves g and doubles the f row. |u| + |v| and |q| + |r|
// at most double per step, so they stay within 2^62.
i64 divsteps(i64 zeta, u64 f, u64 g, Matrix& t) {
    u64 u = 8, v = 0, q = 0, r = 8;
    for (int i = 0; i < kSteps; ++i) {
        const u64 negative = static_cast<u64>(zeta >> 63);  // ζ < 0
        const u64 g_odd = 0 - (g & 1);
        g += ((f ^ negative) - negative) & g_odd;
        q += ((u ^ negative) - negative) & g_odd;
        r += ((v ^ negative) - negative) & g_odd;
        const u64 swap = negative & g_odd;
        zeta = (zeta ^ static_cast<i64>(swap)) - 1;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t = Matrix{static_cast<i64>(u), static_cast<i64>(v), static_cast<i64>(q), static_cast<i64>(r)};
    return zeta;
}

// (f, g) ← (u·f + v·g, q·f + r·g) / 2^62, exact divisions.
void apply_fg(const Matrix& t, Signed62& f, Signed62& g) {
    i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
    i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
    cf >>= kBatch;
    cg >>= kBatch;
    for (int i = 1; i < 5; ++i) {
        cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
        cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
        f.v[i - 1] = static_cast<i64>(cf) & kLimbMask;
        g.v[i - 1] = static_cast<i64>(cg) & kLimbMask;
        cf >>= kBatch;
        cg >>= kBatch;
    }
    f.v[4] = static_cast<i64>(cf);
    g.v[4] = static_cast<i64>(cg);
}

// a + b·m (b = ±1 by mask), carried through the limbs.
Signed62 add_masked(const Signed62& a, const Signed62& m, i64 add_mask, i64 sub_mask) {
    Signed62 out;
    i64 carry = 0;
    for (int i = 0; i < 5; ++i) {
        const i64 term = (m.v[i] & add_mask) - (m.v[i] & sub_mask);
        const i64 s = a.v[i] + term + carry;
        if (i < 4) {
            out.v[i] = s & kLimbMask;
            carry = s >> kBatch;
        } else {
            out.v[i] = s;
        }
    }
    return out;
}

// k·m for k of a few bits.
Signed62 times(const Signed62& m, int k) {
    Signed62 out;
    i128 carry = 0;
    for (int i = 0; i < 5; ++i) {
        const i128 s = static_cast<i128>(m.v[i]) * k + carry;
        out.v[i] = i < 4 ? static_cast<i64>(s) & kLimbMask : static_cast<i64>(s);
        carry = s >> kBatch;
    }
    return out;
}

// A value in [0, 16·m) brought into [0, m): 8m, 4m, 2m and m each taken off where the rest stays ≥ 0.
Signed62 reduce(Signed62 a, const Signed62& m) {
    for (int k : {8, 4, 2, 1}) {
        const Signed62 minus = add_masked(a, times(m, k), 0, -1);
        const i64 keep = minus.v[4] >> 63;  // a − k·m < 0
        for (int i = 0; i < 5; ++i) a.v[i] = (a.v[i] & keep) | (minus.v[i] & ~keep);
    }
    return a;
}

// (d, e) ← (u·d + v·e, q·d + r·e) / 2^62 mod m, the divisions made exact by adding multiples of m.
void apply_de(const Matrix& t, Signed62& d, Signed62& e, const Signed62& m, u64 m_inv62) {
    // md·m and me·m cancel the low 62 bits; md and me are taken in [−2^61, 2^61).
    auto cancelling = [&](i64 a, i64 b) {
        const u64 low = static_cast<u64>(a) * static_cast<u64>(d.v[0]) + static_cast<u64>(b) * static_cast<u64>(e.v[0]);
        const i64 k = static_cast<i64>((0 - low * m_inv62) << 2) >> 2;  // sign-extended from 62 bits
        return k;
    };
    const i64 md = cancelling(t.u, t.v), me = cancelling(t.q, t.r);
    i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0] + static_cast<i128>(md) * m.v[0];
    i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0] + static_cast<i128>(me) * m.v[0];
    cd >>= kBatch;
    ce >>= kBatch;
    for (int i = 1; i < 5; ++i) {
        cd += static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] + static_cast<i128>(md) * m.v[i];
        ce += static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] + static_cast<i128>(me) * m.v[i];
        d.v[i - 1] = static_cast<i64>(cd) & kLimbMask;
        e.v[i - 1] = static_cast<i64>(ce) & kLimbMask;
        cd >>= kBatch;
        ce >>= kBatch;
    }
    d.v[4] = static_cast<i64>(cd);
    e.v[4] = static_cast<i64>(ce);
    // |d|, |e| ≤ B before gives at most B + m/2 now (|u| + |v| ≤ 2^62, |md| ≤ 2^61): from B = 1, below
    // 6·m after all the batches, which the limbs hold with room to spare; one reduction at the end.
}

constexpr u64 inverse64(u64 m0) {
    u64 x = 1;  // Newton: x ← x·(2 − m0·x) doubles the correct low bits each round
    for (int i = 0; i < 6; ++i) x *= 2 - m0 * x;
    return x;
}

}  // namespace

void inverse_divsteps(u64 out[4], const u64 x[4], const Modulus& mod) {
    const Signed62 m = from_limbs(mod.m);
    const u64 m_inv62 = inverse64(mod.m[0]) & static_cast<u64>(kLimbMask);
    Signed62 f = m, g = from_limbs(x);
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}};
    i64 zeta = -1;  // δ = 1/2
    for (int batch = 0; batch < kBatches; ++batch) {
        Matrix t;
        zeta = divsteps(zeta, static_cast<u64>(f.v[0]) | static_cast<u64>(f.v[1]) << 62,
                         static_cast<u64>(g.v[0]) | static_cast<u64>(g.v[1]) << 62, t);
        apply_fg(t, f, g);
        apply_de(t, d, e, m, m_inv62);
    }
    // f = ±1 (or m itself for x = 0, whose d stayed 0): d takes f's sign, then lands in [0, m).
    const i64 negative = f.v[4] >> 63;
    for (int i = 0; i < 5; ++i) d.v[i] = (d.v[i] ^ negative) - negative;
    d = reduce(add_masked(d, times(m, 8), -1, 0), m);  // d + 8m lies in (2m, 14m)
    to_limbs(d, out);
    wipe(f);
    wipe(g);
    wipe(d);
    wipe(e);
}

}  // namespace crypto::sm2::core::detail
