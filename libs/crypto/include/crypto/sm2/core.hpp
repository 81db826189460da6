#pragma once
// Fixed-width SM2 arithmetic: the engine under every SM2 operation of the library, and the layer a
// second SM2 interface can be built on without touching arbitrary-precision integers.
//
// - `Fe`: an element of GF(p) in Montgomery form x·R mod p (R = 2^256), four 64-bit limbs, least
//   significant first, always fully reduced into [0, p).
// - `Sc`: an integer modulo n held as its plain value, four limbs, least significant first. Functions
//   named `sc_mont_*` work on Montgomery forms modulo n explicitly.
// - `Jac`: a Jacobian point (X/Z², Y/Z³); Z = 0 is the point at infinity, whatever X and Y hold, and the
//   infinity this engine creates is (1, 1, 0) with 1 in Montgomery form. `Aff`: a finite affine point.
//
// Unless a function says "vartime", its running time and memory accesses do not depend on the values
// it is given, so secret scalars and coordinates may pass through it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::sm2::core {

struct Fe {
    std::uint64_t v[4];
};
struct Sc {
    std::uint64_t v[4];
};
struct Aff {
    Fe x, y;
};
struct Jac {
    Fe x, y, z;
};

using Bytes32 = std::array<std::uint8_t, 32>;

// ---- Field modulo p ----------------------------------------------------------------------------------

// Plain constants (not Montgomery form), little-endian limbs.
extern const Fe kP;         // the prime
extern const Sc kN;         // the group order
extern const Fe kPlainB;    // the coefficient b
extern const Fe kPlainGx;   // the base point
extern const Fe kPlainGy;

// Montgomery forms of 0, 1, a = p − 3, b and of the base point.
Fe fe_zero();
Fe fe_one();
Fe fe_a();
Fe fe_b();
Aff generator();

Fe fe_add(const Fe& a, const Fe& b);
Fe fe_sub(const Fe& a, const Fe& b);
Fe fe_neg(const Fe& a);  // p − a, and 0 for 0
Fe fe_dbl(const Fe& a);
Fe fe_tpl(const Fe& a);
Fe fe_half(const Fe& a);               // a·2⁻¹
Fe fe_mul(const Fe& a, const Fe& b);   // Montgomery product a·b·R⁻¹
Fe fe_sqr(const Fe& a);
Fe fe_inv(const Fe& a);  // a^(p−2) by a fixed chain; 0 gives 0
// Square root a^((p+1)/4) by a fixed chain; `ok` tells whether it squares back to a (set in constant time).
Fe fe_sqrt(const Fe& a, bool& ok);
// base^e for a public exponent of four plain limbs (fixed 4-bit windows over all 256 bits).
Fe fe_pow(const Fe& base, const std::uint64_t e[4]);

// Entering Montgomery form multiplies by R² mod p, which also reduces a plain value at or above p.
Fe fe_to_mont(const Fe& plain);
Fe fe_from_mont(const Fe& mont);

bool fe_is_zero(const Fe& a);
bool fe_equal(const Fe& a, const Fe& b);
bool fe_is_odd_plain(const Fe& mont);  // parity of the plain value
// Copies b into a where `mask` is all ones, leaves a where it is zero.
void fe_cmov(Fe& a, const Fe& b, std::uint64_t mask);

// Big-endian bytes of the plain value of a Montgomery element, and back. fe_from_bytes refuses values
// at or above p (answer false, `out` untouched in value terms); fe_from_bytes_reduce reduces them.
Bytes32 fe_to_bytes(const Fe& mont);
bool fe_from_bytes(std::span<const std::uint8_t, 32> in, Fe& out);
Fe fe_from_bytes_reduce(std::span<const std::uint8_t, 32> in);

// Plain four-limb helpers shared with the scalar side.
void limbs_from_be(std::span<const std::uint8_t, 32> in, std::uint64_t out[4]);
void limbs_to_be(const std::uint64_t in[4], std::span<std::uint8_t, 32> out);

// ---- Scalars modulo n -------------------------------------------------------------------------------

Sc sc_zero();
Sc sc_one();
Sc sc_add(const Sc& a, const Sc& b);  // inputs below n
Sc sc_sub(const Sc& a, const Sc& b);
Sc sc_neg(const Sc& a);
Sc sc_reduce(const Sc& a);            // any 256-bit value modulo n
Sc sc_mul(const Sc& a, const Sc& b);  // plain a·b mod n; inputs of any 256-bit value
Sc sc_mont_mul(const Sc& a, const Sc& b);  // a·b·R⁻¹ mod n, one input below n
Sc sc_to_mont(const Sc& a);
Sc sc_from_mont(const Sc& a);
Sc sc_pow(const Sc& x, const std::uint64_t e[4]);  // plain x^e mod n, public exponent
Sc sc_inv(const Sc& a);                             // a^(n−2) mod n, constant time; 0 gives 0

bool sc_is_zero(const Sc& a);
bool sc_equal(const Sc& a, const Sc& b);
bool sc_less_than_n(const Sc& a);
void sc_cmov(Sc& a, const Sc& b, std::uint64_t mask);

Bytes32 sc_to_bytes(const Sc& a);
// 32 big-endian bytes; false when the value is n or more.
bool sc_from_bytes(std::span<const std::uint8_t, 32> in, Sc& out);
Sc sc_from_bytes_reduce(std::span<const std::uint8_t, 32> in);
// Any number of big-endian bytes reduced modulo n (vartime in the length only).
Sc sc_from_bytes_reduce_any(std::span<const std::uint8_t> in);
// Any number of big-endian bytes, leading zeros included, as one integer: its low 256 bits go to `out`,
// and the answer is true when it has no others. Time and memory accesses depend on the length only.
bool sc_from_bytes_any(std::span<const std::uint8_t> in, Sc& out);
// Any field element's plain value modulo n (x1 mod n of the signature equations).
Sc sc_from_fe(const Fe& mont);

// Overwrites a secret with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
template <class T>
void wipe(T& value) {
    wipe(&value, sizeof(T));
}

// ---- Points ------------------------------------------------------------------------------------------

Jac jac_infinity();  // (1, 1, 0)
Jac jac_from_affine(const Aff& p);
bool jac_is_infinity(const Jac& p);
Jac jac_double(const Jac& p);                 // a = −3; infinity stays infinity (Z = 0)
Jac jac_neg(const Jac& p);
// Sums in constant time that handle every case (either operand at infinity, equal, opposite).
Jac jac_add(const Jac& p, const Jac& q);
Jac jac_add_mixed(const Jac& p, const Aff& q);
// Variable-time sums for public points: same results, with branches on the special cases.
Jac jac_add_vartime(const Jac& p, const Jac& q);
Jac jac_add_mixed_vartime(const Jac& p, const Aff& q);

// y² = x³ + a·x + b for an affine point; the Jacobian test lets infinity pass.
bool aff_on_curve(const Aff& p);
bool jac_on_curve(const Jac& p);
// Affine form of a finite point (one inversion); false for infinity (then `out` is zeros).
bool jac_to_affine(const Jac& p, Aff& out);
// Affine forms of many points with one inversion; infinity comes out as (0, 0) with a false flag.
void jac_to_affine_batch(std::span<const Jac> in, std::span<Aff> out);
// Projective equality of two Jacobian points (vartime).
bool jac_equal_vartime(const Jac& p, const Jac& q);

// ---- Scalar multiplication ---------------------------------------------------------------------------

// Fixed-base comb: window i (0 ≤ i ≤ 42) holds j·2^(6i)·G for j = 1 … 32 in affine Montgomery form,
// built once per process on first use. k is recoded into 43 signed 6-bit digits.
inline constexpr std::size_t kCombWindows = 43;
inline constexpr std::size_t kCombEntries = 32;
using CombTable = std::array<std::array<Aff, kCombEntries>, kCombWindows>;
const CombTable& comb_table();

// Signed digit i of k for windows of `bits` bits: a number in [−2^(bits−1), 2^(bits−1)]; the digits
// satisfy k = Σ d_i·2^(bits·i). Magnitude and sign are returned apart (sign 1 for negative).
void recode_digit(const Sc& k, unsigned bits, unsigned i, std::uint32_t& magnitude, std::uint32_t& sign);

// k·G, constant time in k (masked table scans, no data-dependent branch). Any k is reduced modulo n.
Jac mul_base(const Sc& k);
// k·P, constant time in k and P (signed 5-bit windows, masked selection). Any k is reduced modulo n.
Jac mul_point(const Jac& p, const Sc& k);
// s·G + t·P for public s, t and P (verification): wNAF for t, the comb table for s.
Jac mul_double_vartime(const Sc& s, const Jac& p, const Sc& t);
// k·G for a public k (vartime table lookups).
Jac mul_base_vartime(const Sc& k);

}  // namespace crypto::sm2::core
