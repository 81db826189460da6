#pragma once
// Integers modulo the group order n (private keys, nonces, signature values), always held in [0, n).
// A scalar may hold a secret: it is wiped when it goes away.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"
#include "crypto/random.hpp"
#include "crypto/sm2/core.hpp"

namespace crypto::sm2 {

using ::crypto::os_random;
using ::crypto::RandomSource;

class Scalar {
public:
    Scalar() : m_v(core::sc_zero()) {}
    explicit Scalar(const BigInt& v);  // reduced to [0, n), negative values included
    Scalar(const Scalar& other) = default;
    Scalar& operator=(const Scalar& other) = default;
    ~Scalar() { core::wipe(m_v); }

    static Scalar from_u64(std::uint64_t v);
    // Exactly 32 big-endian bytes whose value is below n; nothing otherwise.
    static std::optional<Scalar> from_bytes(std::span<const std::uint8_t> bytes);
    // Any number of big-endian bytes (none is 0), reduced modulo n.
    static Scalar from_bytes_reduced(std::span<const std::uint8_t> bytes);
    // Uniform in [1, n − 1]: 32 bytes drawn again while they read 0 or n and above.
    static tl::expected<Scalar, Sm2Error> random(const RandomSource& source = os_random());

    core::Bytes32 to_bytes() const { return core::sc_to_bytes(m_v); }
    std::vector<std::uint8_t> to_vec() const;
    BigInt to_integer() const;
    bool is_zero() const { return core::sc_is_zero(m_v); }

    Scalar add(const Scalar& b) const { return Scalar(core::sc_add(m_v, b.m_v)); }
    Scalar sub(const Scalar& b) const { return Scalar(core::sc_sub(m_v, b.m_v)); }
    Scalar mul(const Scalar& b) const { return Scalar(core::sc_mul(m_v, b.m_v)); }
    Scalar pow(const BigInt& exponent) const;  // 0 for a zero base; a negative exponent raises the inverse
    Scalar invert() const { return Scalar(core::sc_inv(m_v)); }  // 0 for 0, else a^(n−2); constant time

    friend bool operator==(const Scalar& a, const Scalar& b) { return core::sc_equal(a.m_v, b.m_v); }

    explicit Scalar(const core::Sc& plain) : m_v(plain) {}
    const core::Sc& core() const { return m_v; }

private:
    core::Sc m_v;
};

}  // namespace crypto::sm2
