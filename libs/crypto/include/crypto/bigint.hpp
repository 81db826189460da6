#pragma once
// An arbitrary-precision signed integer for the edges of the SM2 interface (curve parameters, DER
// INTEGERs, reductions of outside values). Arithmetic on keys and points runs in the fixed-width core;
// this type only carries values in and out. Copies are deep; nothing is shared.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct bignum_st;

namespace crypto {

class BigInt {
public:
    BigInt();  // zero
    BigInt(const BigInt& other);
    BigInt(BigInt&& other) noexcept;
    BigInt& operator=(const BigInt& other);
    BigInt& operator=(BigInt&& other) noexcept;
    ~BigInt();  // the digits are wiped

    static BigInt from_u64(std::uint64_t value);
    static BigInt from_i64(std::int64_t value);
    // Unsigned big-endian bytes; the empty string is 0.
    static BigInt from_bytes(std::span<const std::uint8_t> big_endian);
    // Hexadecimal digits, optionally led by '-'; empty when the text is not a hexadecimal number.
    static std::optional<BigInt> from_hex(std::string_view text);
    // DER INTEGER contents: two's complement, big-endian.
    static BigInt from_twos_complement(std::span<const std::uint8_t> content);

    bool is_negative() const;
    bool is_zero() const;
    std::size_t bit_length() const;  // of the magnitude

    // The magnitude as minimal big-endian bytes (0 gives the single byte 00).
    std::vector<std::uint8_t> magnitude_bytes() const;
    // The magnitude right-aligned in `width` bytes; empty when it does not fit.
    std::optional<std::vector<std::uint8_t>> to_fixed_bytes(std::size_t width) const;
    // Minimal two's-complement big-endian bytes, as a DER INTEGER carries them.
    std::vector<std::uint8_t> to_twos_complement() const;
    std::string to_decimal() const;
    // The value when it fits in an int64.
    std::optional<std::int64_t> to_i64() const;

    friend BigInt operator+(const BigInt& a, const BigInt& b);
    friend BigInt operator-(const BigInt& a, const BigInt& b);
    friend BigInt operator*(const BigInt& a, const BigInt& b);
    // The non-negative remainder in [0, m) for m > 0 (floor division), also for negative values.
    BigInt mod(const BigInt& m) const;

    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);
    friend bool operator==(const BigInt& a, const BigInt& b);

    const bignum_st* raw() const { return m_bn; }

private:
    explicit BigInt(bignum_st* bn) : m_bn(bn) {}
    bignum_st* m_bn;
};

}  // namespace crypto
