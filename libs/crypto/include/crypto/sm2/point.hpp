#pragma once
// SM2 points: affine points (always finite) with their SEC1 encodings, homogeneous projective points
// (X/Z, Y/Z; every Z = 0 is the identity) with inversion-free group operations, and the two scalar
// multiplications.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/errors.hpp"
#include "crypto/sm2/field.hpp"
#include "crypto/sm2/scalar.hpp"

namespace crypto::sm2 {

struct AffinePoint {
    FieldElement x, y;

    static AffinePoint generator();
    // y² = x³ + a·x + b with a = p − 3.
    bool is_on_curve() const;
    friend bool operator==(const AffinePoint&, const AffinePoint&) = default;

    core::Aff core() const { return core::Aff{x.core(), y.core()}; }
    static AffinePoint from_core(const core::Aff& a) { return AffinePoint{FieldElement(a.x), FieldElement(a.y)}; }
};

// 0x02 (even y) or 0x03 (odd y), then x: 33 bytes.
std::vector<std::uint8_t> encode_compressed_point(const AffinePoint& p);
// 0x04, x, y: 65 bytes.
std::vector<std::uint8_t> encode_uncompressed_point(const AffinePoint& p);
// The 33-byte compressed form only. Errors: InvalidParameter "invalid compressed point length",
// "invalid compressed point format", "invalid x coordinate"; PointNotOnCurve.
tl::expected<AffinePoint, Sm2Error> decode_point(std::span<const std::uint8_t> bytes);
// The 65-byte uncompressed form only. Errors: InvalidParameter "invalid uncompressed point length",
// "invalid uncompressed point format", "invalid x coordinate", "invalid y coordinate"; PointNotOnCurve.
tl::expected<AffinePoint, Sm2Error> decode_uncompressed_point(std::span<const std::uint8_t> bytes);

struct ProjectivePoint {
    FieldElement x, y, z;

    static ProjectivePoint identity();  // (0 : 1 : 0)
    static ProjectivePoint from_affine(const AffinePoint& p) { return {p.x, p.y, FieldElement::from_u64(1)}; }
    bool is_identity() const { return z.is_zero(); }
    // (X/Z, Y/Z), or nothing for the identity.
    std::optional<AffinePoint> to_affine() const;

    ProjectivePoint dbl() const;  // the doubling ("double" is a C++ keyword)
    ProjectivePoint add(const ProjectivePoint& q) const;
    ProjectivePoint add_mixed(const AffinePoint& q) const;
    ProjectivePoint add_mixed_or_keep(const AffinePoint& q, bool keep) const { return keep ? *this : add_mixed(q); }
    ProjectivePoint negate() const { return {x, y.neg(), z}; }

    // Projective equality: all identities are equal; finite points by cross-multiplication.
    friend bool operator==(const ProjectivePoint& a, const ProjectivePoint& b);

    // The same point in the core's Jacobian coordinates, and back (no inversion either way).
    core::Jac to_jacobian() const;
    static ProjectivePoint from_jacobian(const core::Jac& p);
};

// k·G from the shared fixed-base table; constant time in k.
ProjectivePoint scalar_mul_base(const Scalar& k);
// k·P; constant time in k and P.
ProjectivePoint scalar_mul(const ProjectivePoint& p, const Scalar& k);

}  // namespace crypto::sm2
