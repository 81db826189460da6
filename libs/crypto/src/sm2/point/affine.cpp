/*
 * Converts affine points to and from their byte forms and tests them against the curve equation.
 * Encoding passes both coordinates to protocol::encode_point. Decoding checks length, prefix and
 * coordinates in turn, and a point is returned only once is_on_curve accepts it. Malformed input
 * gives InvalidParameter, while well-formed input that misses the curve gives PointNotOnCurve.
 */
#include "crypto/sm2/point.hpp"

#include "crypto/sm2/protocol.hpp"

namespace crypto::sm2 {

namespace {

Sm2Error invalid(const char* message) { return Sm2Error::make(Sm2Error::Kind::InvalidParameter, message); }

// x³ + a·x + b
FieldElement curve_rhs(const FieldElement& x) {
    const FieldElement a(core::fe_a()), b(core::fe_b());
    return x.mul(x).mul(x).add(a.mul(x)).add(b);
}

}  // namespace

AffinePoint AffinePoint::generator() { return from_core(core::generator()); }

bool AffinePoint::is_on_curve() const { return y.mul(y) == curve_rhs(x); }

std::vector<std::uint8_t> encode_compressed_point(const AffinePoint& p) {
    return protocol::encode_point(p.x.to_bytes(), p.y.to_bytes(), protocol::PointForm::Compressed);
}

std::vector<std::uint8_t> encode_uncompressed_point(const AffinePoint& p) {
    return protocol::encode_point(p.x.to_bytes(), p.y.to_bytes(), protocol::PointForm::Uncompressed);
}

tl::expected<AffinePoint, Sm2Error> decode_point(std::span<const std::uint8_t> bytes) {
    // The length test comes first, so the prefix read and the subspan below stay in bounds.
    if (bytes.size() != 33) return tl::unexpected(invalid("invalid compressed point length"));
    if (bytes[0] != 0x02 && bytes[0] != 0x03) return tl::unexpected(invalid("invalid compressed point format"));
    auto x = FieldElement::from_bytes(bytes.subspan(1, 32));
    if (!x) return tl::unexpected(invalid("invalid x coordinate"));
    // An x for which the right-hand side has no square root belongs to no point on the curve.
    auto y = curve_rhs(*x).sqrt();
    if (!y) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::PointNotOnCurve));
    const bool want_odd = bytes[0] == 0x03;
    // The two roots are y and p − y, and as p is odd they differ in parity. With prefix 0x03 and
    // an even root, the negated one is taken.
    if (y->is_odd() != want_odd) y = y->neg();
    AffinePoint p{*x, *y};
    if (!p.is_on_curve()) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::PointNotOnCurve));
    return p;
}

tl::expected<AffinePoint, Sm2Error> decode_uncompressed_point(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 65) return tl::unexpected(invalid("invalid uncompressed point length"));
    if (bytes[0] != 0x04) return tl::unexpected(invalid("invalid uncompressed point format"));
    auto x = FieldElement::from_bytes(bytes.subspan(1, 32));
    if (!x) return tl::unexpected(invalid("invalid x coordinate"));
    // The layout is the prefix at 0, x at 1 to 32 and y at 33 to 64.
    auto y = FieldElement::from_bytes(bytes.subspan(33, 32));
    if (!y) return tl::unexpected(invalid("invalid y coordinate"));
    AffinePoint p{*x, *y};
    if (!p.is_on_curve()) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::PointNotOnCurve));
    return p;
}

}  // namespace crypto::sm2
