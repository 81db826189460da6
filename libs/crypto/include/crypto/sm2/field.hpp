#pragma once
// Coordinates of SM2 points: integers modulo the field prime p, always held in [0, p).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bigint.hpp"
#include "crypto/sm2/core.hpp"

namespace crypto::sm2 {

class FieldElement {
public:
    FieldElement() : m_v(core::fe_zero()) {}
    // Any integer, negative ones included, reduced to its representative in [0, p).
    explicit FieldElement(const BigInt& v);
    static FieldElement from_integer(const BigInt& v) { return FieldElement(v); }
    static FieldElement from_u64(std::uint64_t v);
    // Exactly 32 big-endian bytes whose value is below p; nothing otherwise.
    static std::optional<FieldElement> from_bytes(std::span<const std::uint8_t> bytes);
    // Any number of big-endian bytes (none is 0), reduced modulo p.
    static FieldElement from_bytes_reduced(std::span<const std::uint8_t> bytes);

    core::Bytes32 to_bytes() const { return core::fe_to_bytes(m_v); }
    std::vector<std::uint8_t> to_vec() const;
    BigInt to_integer() const;
    bool is_zero() const { return core::fe_is_zero(m_v); }
    bool is_odd() const { return core::fe_is_odd_plain(m_v); }

    FieldElement add(const FieldElement& b) const { return FieldElement(core::fe_add(m_v, b.m_v)); }
    FieldElement sub(const FieldElement& b) const { return FieldElement(core::fe_sub(m_v, b.m_v)); }
    FieldElement mul(const FieldElement& b) const { return FieldElement(core::fe_mul(m_v, b.m_v)); }
    FieldElement neg() const { return FieldElement(core::fe_neg(m_v)); }
    // 0 for a zero base (whatever the exponent); a negative exponent raises the inverse.
    FieldElement pow(const BigInt& exponent) const;
    // 0 for 0, else a^(p−2).
    FieldElement invert() const { return FieldElement(core::fe_inv(m_v)); }
    // A root r with r² = a (the one a^((p+1)/4) gives), or nothing when a is not a square.
    std::optional<FieldElement> sqrt() const;

    friend bool operator==(const FieldElement& a, const FieldElement& b) { return core::fe_equal(a.m_v, b.m_v); }

    // The Montgomery form of the fixed-width core.
    explicit FieldElement(const core::Fe& mont) : m_v(mont) {}
    const core::Fe& core() const { return m_v; }

private:
    core::Fe m_v;
};

}  // namespace crypto::sm2
