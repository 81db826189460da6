// Constant-time modular inversion by Bernstein and Yang's divsteps ("safegcd"). Starting from
// (δ, f, g) = (1, m, x), each divstep is
//   (1 − δ, g, (g − f)/2)              when δ > 0 and g is odd,
//   (1 + δ, f, (g + (g mod 2)·f)/2)    otherwise,
// and after 741 of them a 256-bit input has g = 0 and f = ±gcd(m, x) = ±1. Beside (f, g) the same
// steps carry (d, e) modulo m with f ≡ d·x and g ≡ e·x, so the last d, with the sign of f, is x⁻¹.
// The steps run in batches of 62 on the low words alone; each batch's transition matrix is then
// applied to the whole numbers. Nothing branches on, or indexes by, the values.

#include "sm2/core/divsteps.hpp"

namespace crypto::sm2::core::detail {

namespace {

using i64 = std::int64_t;
__extension__ typedef __int128 i128;

constexpr int kBatch = 62;
constexpr int kBatches = 12;  // 744 divsteps ≥ 741
constexpr i64 kLimbMask = (i64{1} << kBatch) - 1;
static_assert(kBatch * kBatches >= 741, "enough divsteps for 256-bit inputs");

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

// 2^62 times the transition matrix of 62 divsteps, as found from the low words of f and g.
struct Matrix {
    i64 u, v, q, r;
};

// The scaled matrix keeps 2^i·(f_i, g_i) = (u v; q r)·(f_0, g_0). A step swaps the rows and negates
// the new g when δ > 0 and g is odd, then adds f to g when g is odd, halves g and doubles the f row.
i64 divsteps(i64 delta, u64 f, u64 g, Matrix& t) {
    i64 u = 1, v = 0, q = 0, r = 1;
    for (int i = 0; i < kBatch; ++i) {
        const i64 g_odd = -static_cast<i64>(g & 1);
        const i64 swap = -static_cast<i64>(static_cast<u64>(-delta) >> 63) & g_odd;  // δ > 0 and g odd
        const u64 fg = (f ^ g) & static_cast<u64>(swap);
        f ^= fg;
        g ^= fg;
        g = (g ^ static_cast<u64>(swap)) - static_cast<u64>(swap);
        delta = (delta ^ swap) - swap;
        const i64 uq = (u ^ q) & swap, vr = (v ^ r) & swap;
        u ^= uq;
        q ^= uq;
        v ^= vr;
        r ^= vr;
        q = (q ^ swap) - swap;
        r = (r ^ swap) - swap;
        g += f & static_cast<u64>(g_odd);
        q += u & g_odd;
        r += v & g_odd;
        g >>= 1;
        u = static_cast<i64>(static_cast<u64>(u) << 1);
        v = static_cast<i64>(static_cast<u64>(v) << 1);
        delta += 1;
    }
    t = Matrix{u, v, q, r};
    return delta;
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

// A value of magnitude below 2m brought into [−m, m): m subtracted at or above m, added below −m.
Signed62 centre(const Signed62& a, const Signed62& m) {
    const Signed62 minus = add_masked(a, m, 0, -1);  // a − m
    const Signed62 plus = add_masked(a, m, -1, 0);   // a + m
    const i64 at_or_above = ~(minus.v[4] >> 63);     // a − m ≥ 0
    const i64 below = plus.v[4] >> 63;               // a + m < 0
    Signed62 out;
    for (int i = 0; i < 5; ++i)
        out.v[i] = (a.v[i] & ~(at_or_above | below)) | (minus.v[i] & at_or_above) | (plus.v[i] & below);
    return out;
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
    // |d|, |e| ≤ m before gives below 1.5·m now
    d = centre(d, m);
    e = centre(e, m);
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
    i64 delta = 1;
    for (int batch = 0; batch < kBatches; ++batch) {
        Matrix t;
        delta = divsteps(delta, static_cast<u64>(f.v[0]) | static_cast<u64>(f.v[1]) << 62,
                         static_cast<u64>(g.v[0]) | static_cast<u64>(g.v[1]) << 62, t);
        apply_fg(t, f, g);
        apply_de(t, d, e, m, m_inv62);
    }
    // f = ±1 (or m itself for x = 0, whose d stayed 0): d takes f's sign, then lands in [0, m).
    const i64 negative = f.v[4] >> 63;
    for (int i = 0; i < 5; ++i) d.v[i] = (d.v[i] ^ negative) - negative;
    i64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const i64 s = d.v[i] + carry;
        d.v[i] = s & kLimbMask;
        carry = s >> kBatch;
    }
    d.v[4] += carry;
    d = add_masked(d, m, d.v[4] >> 63, 0);
    to_limbs(d, out);
    wipe(f);
    wipe(g);
    wipe(d);
    wipe(e);
}

}  // namespace crypto::sm2::core::detail
