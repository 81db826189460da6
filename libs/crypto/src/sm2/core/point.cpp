// Jacobian point arithmetic of the fixed-width core (a = −3).

#include <vector>

#include "sm2/core/arith.hpp"
#include "sm2/core/point_impl.hpp"

namespace crypto::sm2::core {

using namespace detail;

// Z = 0 alone marks infinity, whatever X and Y hold; (1, 1, 0) is the form the masked sums also
// settle on.
Jac jac_infinity() { return Jac{one(), one(), fe_zero()}; }
Jac jac_from_affine(const Aff& p) { return Jac{p.x, p.y, one()}; }
bool jac_is_infinity(const Jac& p) { return fe_is_zero(p.z); }
Jac jac_double(const Jac& p) { return dbl_formula(p); }
Jac jac_neg(const Jac& p) { return Jac{p.x, neg(p.y), p.z}; }

// The complete sums handle equal, opposite and infinite operands by masks; the _vartime ones below
// branch on those cases.
Jac jac_add(const Jac& p, const Jac& q) { return add_complete(p, q); }
Jac jac_add_mixed(const Jac& p, const Aff& q) { return add_mixed_complete(p, q); }

Jac jac_add_vartime(const Jac& p, const Jac& q) {
    if (fe_is_zero(p.z)) return q;
    if (fe_is_zero(q.z)) return p;
    AddParts parts;
    Jac r = add_formula(p, q, parts);
    // H = 0 means equal x. With R = 0 as well the points are the same and must be doubled, since
    // the sum formula would give Z = 0; otherwise they are opposite and cancel.
    if (fe_is_zero(parts.h)) return fe_is_zero(parts.r) ? dbl_formula(p) : jac_infinity();
    return r;
}
Jac jac_add_mixed_vartime(const Jac& p, const Aff& q) {
    if (fe_is_zero(p.z)) return jac_from_affine(q);
    AddParts parts;
    Jac r = add_mixed_formula(p, q, parts);
    if (fe_is_zero(parts.h)) return fe_is_zero(parts.r) ? dbl_formula(p) : jac_infinity();
    return r;
}

bool aff_on_curve(const Aff& p) {
    Fe lhs = sqr(p.y);
    Fe rhs = add(mul(add(sqr(p.x), fe_a()), p.x), fe_b());
    return equal_mask(lhs.v, rhs.v) != 0;
}
// The equation is multiplied through by Z⁶, which avoids an inversion.
bool jac_on_curve(const Jac& p) {
    if (fe_is_zero(p.z)) return true;
    // Y² = X³ + a·X·Z⁴ + b·Z⁶
    Fe z2 = sqr(p.z);
    Fe z4 = sqr(z2);
    Fe z6 = mul(z4, z2);
    Fe rhs = add(mul(add(sqr(p.x), mul(fe_a(), z4)), p.x), mul(fe_b(), z6));
    return equal_mask(sqr(p.y).v, rhs.v) != 0;
}

// `out` is written even for infinity, so its value counts only when the result is true.
bool jac_to_affine(const Jac& p, Aff& out) {
    Fe zinv = fe_inv(p.z);
    Fe zinv2 = sqr(zinv);
    out.x = mul(p.x, zinv2);
    out.y = mul(p.y, mul(zinv2, zinv));
    return !fe_is_zero(p.z);
}

// `out` needs room for in.size() points. An input at infinity comes out as (0, 0), with no other
// flag.
void jac_to_affine_batch(std::span<const Jac> in, std::span<Aff> out) {
    // Montgomery's trick: one inversion of the product of all Z, then peel the factors off backwards.
    const std::size_t n = in.size();
    if (n == 0) return;
    std::vector<Fe> prefix(n);
    Fe acc = one();
    for (std::size_t i = 0; i < n; ++i) {
        Fe z = in[i].z;
        cmov(z, one(), zero_mask(z));  // infinity contributes a factor 1
        prefix[i] = acc;
        acc = mul(acc, z);
    }
    Fe inv = fe_inv(acc);
    for (std::size_t i = n; i-- > 0;) {
        Fe z = in[i].z;
        u64 inf = zero_mask(z);
        cmov(z, one(), inf);
        // On entry `inv` is 1/(z0·…·zi) and prefix[i] is z0·…·z(i−1), so their product is 1/zi.
        // With three points, 1/(z0·z1·z2) times z0·z1 gives 1/z2; multiplying `inv` by z2 then
        // leaves 1/(z0·z1) for the next step.
        Fe zinv = mul(inv, prefix[i]);
        inv = mul(inv, z);
        Fe zinv2 = sqr(zinv);
        Aff a{mul(in[i].x, zinv2), mul(in[i].y, mul(zinv2, zinv))};
        cmov(a, Aff{fe_zero(), fe_zero()}, inf);
        out[i] = a;
    }
}

// Compares X1·Z2² with X2·Z1² and Y1·Z2³ with Y2·Z1³, so two representations of one point match
// without an inversion.
bool jac_equal_vartime(const Jac& p, const Jac& q) {
    bool pi = fe_is_zero(p.z), qi = fe_is_zero(q.z);
    if (pi || qi) return pi && qi;
    Fe z1z1 = sqr(p.z), z2z2 = sqr(q.z);
    if (!fe_equal(mul(p.x, z2z2), mul(q.x, z1z1))) return false;
    return fe_equal(mul(p.y, mul(z2z2, q.z)), mul(q.y, mul(z1z1, p.z)));
}

}  // namespace crypto::sm2::core
