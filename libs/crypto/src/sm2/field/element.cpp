/*
 * Connects big integers and byte strings to the fixed-width field arithmetic. Incoming values are
 * either reduced modulo p or refused, then kept in the core's Montgomery form, on which powers and
 * roots work directly. The prime and the order are parsed once on first use, and a broken internal
 * assumption ends the process instead of returning an error.
 */
#include <cstdio>
#include <cstdlib>

#include "crypto/sm2/field.hpp"
#include "sm2/constants.hpp"

namespace crypto::sm2 {

namespace detail {

namespace {
BigInt parse_constant(std::string_view hex, std::string_view what) {
    auto v = BigInt::from_hex(hex);
    if (!v) internal_fault(what);
    return *v;
}
}  // namespace

const BigInt& prime() {
    static const BigInt p = parse_constant(kHexP, "valid hex for SM2 prime");
    return p;
}
const BigInt& order() {
    static const BigInt n = parse_constant(kHexN, "valid hex for SM2 order");
    return n;
}

void internal_fault(std::string_view message) {
    // The precision argument bounds the print, since a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace detail

namespace {
// The 32-byte form of an integer already in [0, m).
core::Bytes32 fixed32(const BigInt& v) {
    auto bytes = v.to_fixed_bytes(32);
    // Reached only if a caller passes an integer it has not reduced.
    if (!bytes) detail::internal_fault("element wider than 32 bytes");
    core::Bytes32 out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}
}  // namespace

// Accepts any integer: a negative one or one from p up is reduced first, so p + 5 becomes 5.
FieldElement::FieldElement(const BigInt& v) {
    const BigInt& p = detail::prime();
    const bool in_range = !v.is_negative() && v < p;
    m_v = core::fe_from_bytes_reduce(fixed32(in_range ? v : v.mod(p)));
}

// Every 64-bit value is below p, so it goes straight into the lowest limb without reduction.
FieldElement FieldElement::from_u64(std::uint64_t v) { return FieldElement(core::fe_to_mont(core::Fe{{v, 0, 0, 0}})); }

// The strict reader: any length but 32, or a value the core refuses, gives nullopt.
// from_bytes_reduced takes any length and reduces.
std::optional<FieldElement> FieldElement::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    core::Fe v;
    if (!core::fe_from_bytes(bytes.first<32>(), v)) return std::nullopt;
    return FieldElement(v);
}

FieldElement FieldElement::from_bytes_reduced(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= 32) {
        core::Bytes32 padded{};
        // Short input is aligned to the right so that its value is kept: the bytes 01 02 land in
        // the last two places and still mean 258. Empty input reads as zero.
        std::copy(bytes.begin(), bytes.end(), padded.end() - static_cast<std::ptrdiff_t>(bytes.size()));
        return FieldElement(core::fe_from_bytes_reduce(padded));
    }
    return FieldElement(BigInt::from_bytes(bytes));
}

std::vector<std::uint8_t> FieldElement::to_vec() const {
    core::Bytes32 b = to_bytes();
    return {b.begin(), b.end()};
}

BigInt FieldElement::to_integer() const { return BigInt::from_bytes(to_bytes()); }

FieldElement FieldElement::pow(const BigInt& exponent) const {
    // Returns before a negative exponent could ask for the inverse of zero.
    if (is_zero()) return FieldElement();
    const core::Fe base = exponent.is_negative() ? core::fe_inv(m_v) : m_v;
    // the exponent is public: plain square-and-multiply over its bits
    core::Fe acc = core::fe_one();
    // Bits run from the top, and leading zeros merely square 1. For exponent 5 (binary 101) acc
    // becomes x, then x², then x⁴·x = x⁵. A negative exponent uses its magnitude over the inverted
    // base.
    for (std::uint8_t byte : exponent.magnitude_bytes()) {
        for (int bit = 7; bit >= 0; --bit) {
            acc = core::fe_sqr(acc);
            if ((byte >> bit) & 1) acc = core::fe_mul(acc, base);
        }
    }
    return FieldElement(acc);
}

// A non-square gives nullopt. Of the two roots ±r one is returned, so a caller that needs a given
// parity must choose the sign itself.
std::optional<FieldElement> FieldElement::sqrt() const {
    bool ok = false;
    core::Fe r = core::fe_sqrt(m_v, ok);
    if (!ok) return std::nullopt;
    return FieldElement(r);
}

}  // namespace crypto::sm2
