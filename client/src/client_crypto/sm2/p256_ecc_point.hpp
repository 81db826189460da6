#pragma once
// SM2 points of the client's engine: Jacobian points (X/Z², Y/Z³) with coordinates in Montgomery form;
// Z = 0 is the point at infinity whatever X and Y hold, and the engine creates it as (1, 1, 0).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "client_crypto/sm2/p256_ecc_arith.hpp"

namespace talv::crypto {

using JacobianPoint = ::crypto::sm2::core::Jac;
// A finite point in affine coordinates (Montgomery form), as the engine's protocol steps take it.
using AffinePoint = ::crypto::sm2::core::Aff;

JacobianPoint sm2_point_infinity();   // (1, 1, 0)
JacobianPoint sm2_point_generator();  // G with Z = 1
bool sm2_point_is_infinity(const JacobianPoint& p);

// The sum of any two points: either at infinity, equal (also when held with different Z: then the
// double), or opposite (then infinity).
JacobianPoint sm2_point_add(const JacobianPoint& p, const JacobianPoint& q);
JacobianPoint sm2_point_double(const JacobianPoint& p);
JacobianPoint sm2_point_negate(const JacobianPoint& p);  // (X, p − Y, Z)
// Y² = X³ + a·X·Z⁴ + b·Z⁶; the point at infinity passes.
bool sm2_point_on_curve(const JacobianPoint& p);
// y² = x³ + a·x + b for Montgomery-form affine coordinates.
bool sm2_affine_on_curve(const FieldElem& x, const FieldElem& y);
// (X·Z⁻², Y·Z⁻³, 1); the point at infinity becomes (0, 0, 1).
JacobianPoint sm2_point_normalize(const JacobianPoint& p);
// The affine form of a finite point (one held with Z = 1 needs no inversion); nothing for infinity.
std::optional<AffinePoint> sm2_point_to_affine(const JacobianPoint& p);
// Its coordinates as 32 big-endian bytes each; the point at infinity gives zeros and finite false.
struct AffineBytes {
    std::array<std::uint8_t, 32> x{};
    std::array<std::uint8_t, 32> y{};
    bool finite = false;
};
AffineBytes sm2_point_affine_bytes(const JacobianPoint& p);
// Projective equality: the same affine point, or both at infinity.
bool sm2_point_equal(const JacobianPoint& p, const JacobianPoint& q);

// SEC1: 0x02 | parity of y, x (33 bytes) when compressed, else 0x04, x, y (65 bytes).
std::vector<std::uint8_t> sm2_encode_point(const JacobianPoint& p, bool compressed);
// The SEC1 forms above with Z = 1. Errors: InvalidPublicKey for an empty string, another prefix or a
// length that does not fit the prefix; FieldSqrt for a compressed x without a point. An uncompressed
// pair is not tested against the curve here.
tl::expected<JacobianPoint, Sm2ErrorKind> sm2_decode_point(std::span<const std::uint8_t> bytes);

// k·G and k·P for any 256-bit k (a value at or above n acts as k mod n). Both run in time independent
// of k, so secret scalars may be given.
JacobianPoint sm2_mul_base(const ScalarElem& k);
JacobianPoint sm2_mul_point(const JacobianPoint& p, const ScalarElem& k);

}  // namespace talv::crypto
