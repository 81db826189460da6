#pragma once
// SM2 field and scalar arithmetic of the client's engine, over the shared fixed-width core.
//
// - `FieldElem`: an element of GF(p), four 64-bit limbs least significant first, held in Montgomery
//   form x·R mod p (R = 2^256) and fully reduced, except where a function says it takes or gives the
//   plain value (the byte conversions).
// - `ScalarElem`: an integer modulo n, four limbs, holding the plain value; Montgomery forms modulo n
//   appear only where a function says so.
// Values are plain records, copied freely; only the conversion to bytes allocates.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/sm2/core.hpp"
#include "client_crypto/sm2/p256_ecc_error.hpp"

namespace talv::crypto {

using FieldElem = ::crypto::sm2::core::Fe;
using ScalarElem = ::crypto::sm2::core::Sc;

// ---- Constants -------------------------------------------------------------------------------------

FieldElem sm2_field_zero();
FieldElem sm2_field_one();    // R mod p, the Montgomery form of 1
FieldElem sm2_curve_a();      // a·R mod p
FieldElem sm2_curve_b();      // b·R mod p
FieldElem sm2_field_prime();  // p, plain
ScalarElem sm2_group_order(); // n, plain

// ---- Field modulo p (Montgomery form in and out unless said otherwise) --------------------------------

FieldElem sm2_field_mul(const FieldElem& a, const FieldElem& b);  // a·b·R⁻¹ mod p
FieldElem sm2_field_square(const FieldElem& a);
FieldElem sm2_field_add(const FieldElem& a, const FieldElem& b);
FieldElem sm2_field_sub(const FieldElem& a, const FieldElem& b);
FieldElem sm2_field_neg(const FieldElem& a);  // p − a, and 0 for 0
FieldElem sm2_field_double(const FieldElem& a);
FieldElem sm2_field_triple(const FieldElem& a);
FieldElem sm2_field_half(const FieldElem& a);
// base^e for a plain exponent of four limbs (public exponents only).
FieldElem sm2_field_pow(const FieldElem& base, const std::uint64_t e[4]);
FieldElem sm2_field_invert(const FieldElem& a);  // a^(p−2); zero gives zero
// The root a^((p+1)/4) when it squares back to a, else Sm2ErrorKind::FieldSqrt.
tl::expected<FieldElem, Sm2ErrorKind> sm2_field_sqrt(const FieldElem& a);
// Montgomery form of a plain value, reducing values at or above p; and back to the plain value.
FieldElem sm2_field_to_mont(const FieldElem& plain);
FieldElem sm2_field_from_mont(const FieldElem& mont);
// A plain value as 32 big-endian bytes.
std::vector<std::uint8_t> sm2_field_to_bytes(const FieldElem& plain);
// Big-endian bytes of any length as plain limbs: only the last 32 bytes count, fewer are padded with
// leading zeros; nothing is reduced or checked.
FieldElem sm2_field_from_bytes(std::span<const std::uint8_t> bytes);

bool sm2_field_is_zero(const FieldElem& a);
bool sm2_field_equal(const FieldElem& a, const FieldElem& b);

// ---- Scalars modulo n (plain values in and out unless said otherwise) --------------------------------

ScalarElem sm2_scalar_add(const ScalarElem& a, const ScalarElem& b);  // inputs below n
ScalarElem sm2_scalar_sub(const ScalarElem& a, const ScalarElem& b);  // inputs below n
ScalarElem sm2_scalar_mont_mul(const ScalarElem& a, const ScalarElem& b);  // a·b·R⁻¹ mod n
ScalarElem sm2_scalar_to_mont(const ScalarElem& a);
ScalarElem sm2_scalar_from_mont(const ScalarElem& a);
// a·b mod n and x^e mod n; inputs may be any 256-bit value, results are below n.
ScalarElem sm2_scalar_mul(const ScalarElem& a, const ScalarElem& b);
ScalarElem sm2_scalar_pow(const ScalarElem& x, const std::uint64_t e[4]);
ScalarElem sm2_scalar_invert(const ScalarElem& x);  // x^(n−2); zero gives zero

// Big-endian bytes of any length as a plain scalar, by the same rule as sm2_field_from_bytes.
ScalarElem sm2_scalar_from_bytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> sm2_scalar_to_bytes(const ScalarElem& a);
// The same into a fixed array, without allocating.
std::array<std::uint8_t, 32> sm2_scalar_to_array(const ScalarElem& a);

bool sm2_scalar_is_zero(const ScalarElem& a);
bool sm2_scalar_equal(const ScalarElem& a, const ScalarElem& b);

}  // namespace talv::crypto
