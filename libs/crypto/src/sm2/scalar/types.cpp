/*
 * Makes scalars mod n from integers, bytes and random draws, turns them back, and raises them to
 * integer powers. Depending on the entry point, an unsuitable input is either reduced mod n or
 * refused with an empty result. The conversions back to bytes and integers wipe their local
 * fixed-size copy before returning.
 */
#include "crypto/sm2/protocol.hpp"
#include "crypto/sm2/scalar.hpp"
#include "sm2/constants.hpp"

namespace crypto::sm2 {

Scalar::Scalar(const BigInt& v) {
    const BigInt& n = detail::order();
    const bool in_range = !v.is_negative() && v < n;
    auto bytes = (in_range ? v : v.mod(n)).to_fixed_bytes(32);
    if (!bytes) detail::internal_fault("scalar wider than 32 bytes");
    core::Bytes32 fixed;
    std::copy(bytes->begin(), bytes->end(), fixed.begin());
    core::limbs_from_be(fixed, m_v.v);
    core::wipe(fixed);
    core::wipe(bytes->data(), bytes->size());
}

Scalar Scalar::from_u64(std::uint64_t v) { return Scalar(core::sc_reduce(core::Sc{{v, 0, 0, 0}})); }

std::optional<Scalar> Scalar::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    core::Sc v;
    if (!core::sc_from_bytes(bytes.first<32>(), v)) return std::nullopt;
    Scalar s(v);
    core::wipe(v);
    return s;
}

Scalar Scalar::from_bytes_reduced(std::span<const std::uint8_t> bytes) {
    return Scalar(core::sc_from_bytes_reduce_any(bytes));
}

tl::expected<Scalar, Sm2Error> Scalar::random(const RandomSource& source) {
    // The Nonce range is [1, n − 1], so a random scalar is never zero.
    auto v = protocol::draw_scalar(protocol::ScalarRange::Nonce, source);
    if (!v) return tl::unexpected(detail::random_failure());
    Scalar s(*v);
    core::wipe(*v);
    return s;
}

std::vector<std::uint8_t> Scalar::to_vec() const {
    core::Bytes32 b = to_bytes();
    std::vector<std::uint8_t> out(b.begin(), b.end());
    // Only the local copy is wiped; clearing the returned vector is up to the caller.
    core::wipe(b);
    return out;
}

BigInt Scalar::to_integer() const {
    core::Bytes32 b = to_bytes();
    BigInt v = BigInt::from_bytes(b);
    core::wipe(b);
    return v;
}

Scalar Scalar::pow(const BigInt& exponent) const {
    // Zero to any power gives zero here, exponent 0 included. This also keeps zero away from the
    // inversion below.
    if (is_zero()) return Scalar();
    const core::Sc base = exponent.is_negative() ? core::sc_inv(m_v) : m_v;
    const core::Sc base_mont = core::sc_to_mont(base);
    core::Sc acc = core::sc_to_mont(core::sc_one());
    // Square and multiply from the top bit: for exponent 5 (binary 101), acc goes from 1 to a, a²
    // and then a⁴·a = a⁵. Leading zero bits only square 1, and a zero exponent leaves 1.
    for (std::uint8_t byte : exponent.magnitude_bytes()) {
        for (int bit = 7; bit >= 0; --bit) {
            acc = core::sc_mont_mul(acc, acc);
            if ((byte >> bit) & 1) acc = core::sc_mont_mul(acc, base_mont);
        }
    }
    return Scalar(core::sc_from_mont(acc));
}

}  // namespace crypto::sm2
