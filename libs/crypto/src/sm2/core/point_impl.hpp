#pragma once
// Inline Jacobian formulas shared by the point and multiplication units.

#include "sm2/core/arith.hpp"

namespace crypto::sm2::core::detail {

// 2P for a = −3 (4M + 4S), on 2Y so that fewer sums are needed: with γ′ = (2Y)² = 4Y², β′ = X·γ′ = 4β
// and α = 3(X − Z²)(X + Z²), X3 = α² − 2β′, Y3 = α(β′ − X3) − γ′²/2, Z3 = 2Y·Z. Z = 0 stays 0.
inline Jac dbl_formula(const Jac& p) {
    const Fe y2 = dbl(p.y);
    const Fe delta = sqr(p.z);
    const Fe gamma = sqr(y2);
    const Fe beta = mul(p.x, gamma);
    const Fe t = mul(sub(p.x, delta), add(p.x, delta));
    const Fe alpha = add(dbl(t), t);
    Jac r;
    r.x = sub(sqr(alpha), dbl(beta));
    r.y = sub(mul(alpha, sub(beta, r.x)), half(sqr(gamma)));
    r.z = mul(y2, p.z);
    return r;
}

// H = U2 − U1 and R = S2 − S1 of the last sum: both zero means the operands were equal.
struct AddParts {
    Fe h, r;
};

// P + Q for finite P ≠ ±Q (12M + 4S).
inline Jac add_formula(const Jac& p, const Jac& q, AddParts& parts) {
    Fe z1z1 = sqr(p.z);
    Fe z2z2 = sqr(q.z);
    Fe u1 = mul(p.x, z2z2);
    Fe u2 = mul(q.x, z1z1);
    Fe s1 = mul(p.y, mul(q.z, z2z2));
    Fe s2 = mul(q.y, mul(p.z, z1z1));
    parts.h = sub(u2, u1);
    parts.r = sub(s2, s1);
    Fe hh = sqr(parts.h);
    Fe hhh = mul(parts.h, hh);
    Fe v = mul(u1, hh);
    Jac out;
    out.x = sub(sub(sqr(parts.r), hhh), dbl(v));
    out.y = sub(mul(parts.r, sub(v, out.x)), mul(s1, hhh));
    out.z = mul(mul(p.z, q.z), parts.h);
    return out;
}

// P + Q for finite P ≠ ±Q, Q affine (8M + 3S).
inline Jac add_mixed_formula(const Jac& p, const Aff& q, AddParts& parts) {
    Fe z1z1 = sqr(p.z);
    Fe u2 = mul(q.x, z1z1);
    Fe s2 = mul(q.y, mul(p.z, z1z1));
    parts.h = sub(u2, p.x);
    parts.r = sub(s2, p.y);
    Fe hh = sqr(parts.h);
    Fe hhh = mul(parts.h, hh);
    Fe v = mul(p.x, hh);
    Jac out;
    out.x = sub(sub(sqr(parts.r), hhh), dbl(v));
    out.y = sub(mul(parts.r, sub(v, out.x)), mul(p.y, hhh));
    out.z = mul(p.z, parts.h);
    return out;
}

// Infinity, when a sum comes out with Z = 0, in the engine's own form (1, 1, 0).
inline void normalise_infinity(Jac& p) {
    u64 inf = zero_mask(p.z);
    Fe o = one();
    cmov(p.x, o, inf);
    cmov(p.y, o, inf);
}

// Constant-time complete sums: every case is computed and the right one selected by masks.
inline Jac add_complete(const Jac& p, const Jac& q) {
    AddParts parts;
    Jac sum = add_formula(p, q, parts);
    Jac twice = dbl_formula(p);
    u64 p_inf = zero_mask(p.z), q_inf = zero_mask(q.z);
    u64 equal = zero_mask(parts.h) & zero_mask(parts.r) & ~p_inf & ~q_inf;
    cmov(sum, twice, equal);
    cmov(sum, q, p_inf);
    cmov(sum, p, q_inf & ~p_inf);
    normalise_infinity(sum);
    return sum;
}
inline Jac add_mixed_complete(const Jac& p, const Aff& q) {
    AddParts parts;
    Jac sum = add_mixed_formula(p, q, parts);
    Jac twice = dbl_formula(p);
    u64 p_inf = zero_mask(p.z);
    u64 equal = zero_mask(parts.h) & zero_mask(parts.r) & ~p_inf;
    cmov(sum, twice, equal);
    cmov(sum, Jac{q.x, q.y, one()}, p_inf);
    normalise_infinity(sum);
    return sum;
}

}  // namespace crypto::sm2::core::detail
