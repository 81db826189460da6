// Homogeneous projective points with the formulas of Cohen, Miyaji and Ono, and the scalar
// multiplications, which run in the core's Jacobian coordinates.

#include "crypto/sm2/point.hpp"

namespace crypto::sm2 {

namespace {
FieldElement twice(const FieldElement& v) { return v.add(v); }
}  // namespace

// The identity is (0 : 1 : 0). Zero in Z is what marks it throughout these methods.
ProjectivePoint ProjectivePoint::identity() { return {FieldElement(), FieldElement::from_u64(1), FieldElement()}; }

// Divides by Z, so (6 : 10 : 2) gives (3, 5). The identity has no affine form and yields an empty
// optional; the test also keeps zero from being inverted.
std::optional<AffinePoint> ProjectivePoint::to_affine() const {
    if (z.is_zero()) return std::nullopt;
    const FieldElement zinv = z.invert();
    return AffinePoint{x.mul(zinv), y.mul(zinv)};
}

ProjectivePoint ProjectivePoint::dbl() const {
    // A point with y = 0 is its own negative, so its double is the identity.
    if (z.is_zero() || y.is_zero()) return identity();
    // With a = −3 the slope term 3·X² + a·Z² factors into 3·(X − Z)·(X + Z), which saves a
    // multiplication. The formula holds only for that value of a.
    const FieldElement m = x.sub(z).mul(x.add(z));
    const FieldElement w = twice(m).add(m);
    const FieldElement s = twice(y.mul(z));
    const FieldElement ss = s.mul(s);
    const FieldElement sss = s.mul(ss);
    const FieldElement r = y.mul(s);
    const FieldElement rr = r.mul(r);
    const FieldElement b = twice(x.mul(r));
    const FieldElement h = w.mul(w).sub(b).sub(b);
    return {h.mul(s), w.mul(b.sub(h)).sub(rr).sub(rr), sss};
}

namespace {
// The common tail of both sums, from u = Y2·Z1 − Y1·Z2 and v = X2·Z1 − X1·Z2.
ProjectivePoint sum_from(const ProjectivePoint& p, const FieldElement& u, const FieldElement& v,
                         const FieldElement& x1z2, const FieldElement& y1z2, const FieldElement& z1z2) {
    // v = 0 means equal x. If u is zero too the points are the same and the sum formula would
    // collapse to zeros, so doubling takes over; otherwise they are opposites and cancel.
    if (v.is_zero()) return u.is_zero() ? p.dbl() : ProjectivePoint::identity();
    const FieldElement uu = u.mul(u), vv = v.mul(v);
    const FieldElement vvv = v.mul(vv);
    const FieldElement r = vv.mul(x1z2);
    const FieldElement a = uu.mul(z1z2).sub(vvv).sub(r).sub(r);
    return {v.mul(a), u.mul(r.sub(a)).sub(vvv.mul(y1z2)), vvv.mul(z1z2)};
}
}  // namespace

ProjectivePoint ProjectivePoint::add(const ProjectivePoint& q) const {
    if (z.is_zero()) return q;
    if (q.z.is_zero()) return *this;
    const FieldElement y1z2 = y.mul(q.z), x1z2 = x.mul(q.z), z1z2 = z.mul(q.z);
    return sum_from(*this, q.y.mul(z).sub(y1z2), q.x.mul(z).sub(x1z2), x1z2, y1z2, z1z2);
}

// The affine operand has Z2 = 1, so X1·Z2, Y1·Z2 and Z1·Z2 are simply x, y and z, which saves the
// multiplications add needs for them.
ProjectivePoint ProjectivePoint::add_mixed(const AffinePoint& q) const {
    if (z.is_zero()) return from_affine(q);
    return sum_from(*this, q.y.mul(z).sub(y), q.x.mul(z).sub(x), x, y, z);
}

// Cross-multiplies instead of dividing, so different triples of one point compare equal: (6 : 10 :
// 2) and (3 : 5 : 1) give 6·1 = 3·2 and 10·1 = 5·2. Identities are settled first, by Z alone.
bool operator==(const ProjectivePoint& a, const ProjectivePoint& b) {
    const bool ai = a.z.is_zero(), bi = b.z.is_zero();
    if (ai || bi) return ai && bi;
    if (!(a.x.mul(b.z) == b.x.mul(a.z))) return false;
    return a.y.mul(b.z) == b.y.mul(a.z);
}

// For (6 : 10 : 2) this gives (12, 40, 2), and 12/4 = 3 and 40/8 = 5 are the same affine point. No
// inversion is needed.
core::Jac ProjectivePoint::to_jacobian() const {
    if (z.is_zero()) return core::jac_infinity();
    // (X/Z, Y/Z) = (X·Z / Z², Y·Z² / Z³)
    return core::Jac{core::fe_mul(x.core(), z.core()), core::fe_mul(y.core(), core::fe_sqr(z.core())), z.core()};
}

// The common denominator is Z³, so (12, 40, 2) becomes (24 : 40 : 8), again the point (3, 5).
ProjectivePoint ProjectivePoint::from_jacobian(const core::Jac& p) {
    if (core::jac_is_infinity(p)) return identity();
    // (X/Z², Y/Z³) = (X·Z / Z³, Y / Z³)
    return {FieldElement(core::fe_mul(p.x, p.z)), FieldElement(p.y),
            FieldElement(core::fe_mul(core::fe_sqr(p.z), p.z))};
}

ProjectivePoint scalar_mul_base(const Scalar& k) { return ProjectivePoint::from_jacobian(core::mul_base(k.core())); }

// The identity is answered at once; other points go through the core in Jacobian form and back,
// and a product at infinity returns as the identity.
ProjectivePoint scalar_mul(const ProjectivePoint& p, const Scalar& k) {
    if (p.is_identity()) return ProjectivePoint::identity();
    return ProjectivePoint::from_jacobian(core::mul_point(p.to_jacobian(), k.core()));
}

}  // namespace crypto::sm2
