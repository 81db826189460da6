/*
 * Gives the client's engine its own names for the shared SM2 core, mostly by passing a call
 * straight on. A field value usually goes from bytes to plain limbs, into Montgomery form for the
 * arithmetic, and back the same way. The type does not record which form a value is in, so the
 * caller must keep track.
 */
#include "client_crypto/sm2/p256_ecc_arith.hpp"

#include <array>

namespace talv::crypto {

namespace core = ::crypto::sm2::core;

namespace {
// Fits any length to 32 bytes, aligned at the end: 01 02 lands in bytes 30 and 31, and a 33-byte
// input loses its first byte whatever its value.
std::array<std::uint8_t, 32> last_32(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> out{};
    if (bytes.size() >= 32) {
        bytes = bytes.subspan(bytes.size() - 32);
    }
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(32 - bytes.size()));
    return out;
}
}  // namespace

FieldElem sm2_field_zero() { return core::fe_zero(); }
FieldElem sm2_field_one() { return core::fe_one(); }
FieldElem sm2_curve_a() { return core::fe_a(); }
FieldElem sm2_curve_b() { return core::fe_b(); }
// Plain, unlike the field constants above, so it must not be mixed with Montgomery values.
FieldElem sm2_field_prime() { return core::kP; }
ScalarElem sm2_group_order() { return core::kN; }

// The form is kept: aR · bR · R⁻¹ = abR.
FieldElem sm2_field_mul(const FieldElem& a, const FieldElem& b) { return core::fe_mul(a, b); }
FieldElem sm2_field_square(const FieldElem& a) { return core::fe_sqr(a); }
FieldElem sm2_field_add(const FieldElem& a, const FieldElem& b) { return core::fe_add(a, b); }
FieldElem sm2_field_sub(const FieldElem& a, const FieldElem& b) { return core::fe_sub(a, b); }
FieldElem sm2_field_neg(const FieldElem& a) { return core::fe_neg(a); }
FieldElem sm2_field_double(const FieldElem& a) { return core::fe_dbl(a); }
FieldElem sm2_field_triple(const FieldElem& a) { return core::fe_tpl(a); }
FieldElem sm2_field_half(const FieldElem& a) { return core::fe_half(a); }
FieldElem sm2_field_pow(const FieldElem& base, const std::uint64_t e[4]) { return core::fe_pow(base, e); }
FieldElem sm2_field_invert(const FieldElem& a) { return core::fe_inv(a); }

tl::expected<FieldElem, Sm2ErrorKind> sm2_field_sqrt(const FieldElem& a) {
    bool ok = false;
    FieldElem root = core::fe_sqrt(a, ok);
    // Half of the nonzero field elements have no root, so callers must expect this outcome.
    if (!ok) return tl::unexpected(Sm2ErrorKind::FieldSqrt);
    return root;
}

FieldElem sm2_field_to_mont(const FieldElem& plain) { return core::fe_to_mont(plain); }
FieldElem sm2_field_from_mont(const FieldElem& mont) { return core::fe_from_mont(mont); }

std::vector<std::uint8_t> sm2_field_to_bytes(const FieldElem& plain) {
    std::vector<std::uint8_t> out(32);
    // Convert with sm2_field_from_mont first; a Montgomery value would be written as x·R.
    core::limbs_to_be(plain.v, std::span<std::uint8_t, 32>(out.data(), 32));
    return out;
}

FieldElem sm2_field_from_bytes(std::span<const std::uint8_t> bytes) {
    auto padded = last_32(bytes);
    FieldElem out;
    core::limbs_from_be(padded, out.v);
    // The bytes may be secret, so the stack copy is wiped; the returned limbs are the caller's to
    // guard.
    core::wipe(padded);
    return out;
}

bool sm2_field_is_zero(const FieldElem& a) { return core::fe_is_zero(a); }
bool sm2_field_equal(const FieldElem& a, const FieldElem& b) { return core::fe_equal(a, b); }

ScalarElem sm2_scalar_add(const ScalarElem& a, const ScalarElem& b) { return core::sc_add(a, b); }
ScalarElem sm2_scalar_sub(const ScalarElem& a, const ScalarElem& b) { return core::sc_sub(a, b); }
// Two plain inputs leave a factor R⁻¹ behind. With one input in Montgomery form the result is
// plain: aR · b · R⁻¹ = ab.
ScalarElem sm2_scalar_mont_mul(const ScalarElem& a, const ScalarElem& b) { return core::sc_mont_mul(a, b); }
ScalarElem sm2_scalar_to_mont(const ScalarElem& a) { return core::sc_to_mont(a); }
ScalarElem sm2_scalar_from_mont(const ScalarElem& a) { return core::sc_from_mont(a); }
ScalarElem sm2_scalar_mul(const ScalarElem& a, const ScalarElem& b) { return core::sc_mul(a, b); }
ScalarElem sm2_scalar_pow(const ScalarElem& x, const std::uint64_t e[4]) { return core::sc_pow(x, e); }
ScalarElem sm2_scalar_invert(const ScalarElem& x) { return core::sc_inv(x); }

// Nothing is reduced: 32 bytes of FF give 2^256 − 1, which is above n, so check the range before
// sm2_scalar_add or sm2_scalar_sub.
ScalarElem sm2_scalar_from_bytes(std::span<const std::uint8_t> bytes) {
    auto padded = last_32(bytes);
    ScalarElem out;
    core::limbs_from_be(padded, out.v);
    core::wipe(padded);
    return out;
}

// Leading zeros are kept: the scalar 1 gives 31 zero bytes and then 01.
std::vector<std::uint8_t> sm2_scalar_to_bytes(const ScalarElem& a) {
    std::vector<std::uint8_t> out(32);
    core::limbs_to_be(a.v, std::span<std::uint8_t, 32>(out.data(), 32));
    return out;
}

std::array<std::uint8_t, 32> sm2_scalar_to_array(const ScalarElem& a) { return core::sc_to_bytes(a); }

bool sm2_scalar_is_zero(const ScalarElem& a) { return core::sc_is_zero(a); }
bool sm2_scalar_equal(const ScalarElem& a, const ScalarElem& b) { return core::sc_equal(a, b); }

}  // namespace talv::crypto
