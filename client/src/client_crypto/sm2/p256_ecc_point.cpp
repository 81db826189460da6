/*
 * Wraps the shared curve core for the client: arithmetic works on Jacobian points, and
 * sm2_point_to_affine is the way from there to plain coordinates. sm2_point_normalize and
 * sm2_point_affine_bytes build on it, and sm2_encode_point on the latter. sm2_decode_point goes
 * the other way and yields points with Z = 1, for which the conversion back costs no inversion.
 */
#include "client_crypto/sm2/p256_ecc_point.hpp"

#include "crypto/sm2/protocol.hpp"

namespace talv::crypto {

namespace core = ::crypto::sm2::core;

JacobianPoint sm2_point_infinity() { return core::jac_infinity(); }
JacobianPoint sm2_point_generator() { return core::jac_from_affine(core::generator()); }
bool sm2_point_is_infinity(const JacobianPoint& p) { return core::jac_is_infinity(p); }

JacobianPoint sm2_point_add(const JacobianPoint& p, const JacobianPoint& q) { return core::jac_add_vartime(p, q); }
JacobianPoint sm2_point_double(const JacobianPoint& p) { return core::jac_double(p); }
JacobianPoint sm2_point_negate(const JacobianPoint& p) { return core::jac_neg(p); }
bool sm2_point_on_curve(const JacobianPoint& p) { return core::jac_on_curve(p); }
bool sm2_affine_on_curve(const FieldElem& x, const FieldElem& y) { return core::aff_on_curve(core::Aff{x, y}); }

// The result for infinity has Z = 1, so sm2_point_is_infinity no longer recognises it and the
// curve test fails, b not being zero. Where infinity matters, test for it before normalising.
JacobianPoint sm2_point_normalize(const JacobianPoint& p) {
    const AffinePoint a = sm2_point_to_affine(p).value_or(AffinePoint{});  // infinity gives (0, 0)
    return JacobianPoint{a.x, a.y, core::fe_one()};
}

std::optional<AffinePoint> sm2_point_to_affine(const JacobianPoint& p) {
    // A point already held with Z = 1 needs no inversion (decoded keys, normalised points).
    if (core::fe_equal(p.z, core::fe_one())) return AffinePoint{p.x, p.y};
    AffinePoint a{};
    if (!core::jac_to_affine(p, a)) return std::nullopt;
    return a;
}

AffineBytes sm2_point_affine_bytes(const JacobianPoint& p) {
    AffineBytes out;
    if (auto a = sm2_point_to_affine(p)) {
        out.x = core::fe_to_bytes(a->x);
        out.y = core::fe_to_bytes(a->y);
        out.finite = true;
    }
    return out;
}

bool sm2_point_equal(const JacobianPoint& p, const JacobianPoint& q) { return core::jac_equal_vartime(p, q); }

std::vector<std::uint8_t> sm2_encode_point(const JacobianPoint& p, bool compressed) {
    using ::crypto::sm2::protocol::PointForm;
    const AffineBytes a = sm2_point_affine_bytes(p);
    return ::crypto::sm2::protocol::encode_point(a.x, a.y, compressed ? PointForm::Compressed : PointForm::Uncompressed);
}

tl::expected<JacobianPoint, Sm2ErrorKind> sm2_decode_point(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    const std::uint8_t prefix = bytes[0];
    if ((prefix == 0x02 || prefix == 0x03) && bytes.size() == 33) {
        FieldElem x = core::fe_to_mont(sm2_field_from_bytes(bytes.subspan(1, 32)));
        // x³ + a·x + b is evaluated as (x² + a)·x + b. Taking y as its root puts the point on the
        // curve by construction, unlike the uncompressed form below.
        FieldElem w = core::fe_add(core::fe_mul(core::fe_add(core::fe_sqr(x), core::fe_a()), x), core::fe_b());
        auto y = sm2_field_sqrt(w);
        if (!y) return tl::unexpected(y.error());
        const bool want_odd = prefix == 0x03;
        // The two roots are y and p − y, and since p is odd, one is even and the other odd. With
        // prefix 0x03 and an even root, negating gives the wanted odd one. Parity has to come from
        // the plain value, because the Montgomery form has a parity of its own.
        if (core::fe_is_odd_plain(*y) != want_odd) *y = core::fe_neg(*y);
        return JacobianPoint{x, *y, core::fe_one()};
    }
    if (prefix == 0x04 && bytes.size() == 65) {
        FieldElem x = core::fe_to_mont(sm2_field_from_bytes(bytes.subspan(1, 32)));
        FieldElem y = core::fe_to_mont(sm2_field_from_bytes(bytes.subspan(33, 32)));
        return JacobianPoint{x, y, core::fe_one()};
    }
    return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
}

JacobianPoint sm2_mul_base(const ScalarElem& k) { return core::mul_base(k); }
JacobianPoint sm2_mul_point(const JacobianPoint& p, const ScalarElem& k) { return core::mul_point(p, k); }

}  // namespace talv::crypto
