/*
 * Signed integers of any size over OpenSSL BIGNUMs, each BigInt owning one heap number. Values
 * come in as machine integers, big-endian bytes, hex or two's complement and leave through the
 * encoders; arithmetic builds a fresh result and leaves its operands alone. OpenSSL keeps sign and
 * magnitude apart, so the plain byte exports drop the sign and to_twos_complement carries it. A
 * failed arithmetic call ends the process, while hex that does not parse or a value that does not
 * fit gives an empty optional.
 */
#include "crypto/bigint.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace crypto {

namespace {

// Allocation failure of a few hundred bytes leaves nothing sensible to return; it ends the process
// like any other out-of-memory condition of the standard library.
BIGNUM* checked(BIGNUM* bn) {
    if (bn == nullptr) std::abort();
    return bn;
}

struct CtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
std::unique_ptr<BN_CTX, CtxFree> new_ctx() {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) std::abort();
    return std::unique_ptr<BN_CTX, CtxFree>(ctx);
}

}  // namespace

BigInt::BigInt() : m_bn(checked(BN_new())) {}
BigInt::BigInt(const BigInt& other) : m_bn(checked(BN_dup(other.m_bn))) {}
// The source is left with a null number. It may still be destroyed, moved or assigned to, but
// copying it aborts, because BN_dup gives null for null.
BigInt::BigInt(BigInt&& other) noexcept : m_bn(other.m_bn) { other.m_bn = nullptr; }
BigInt& BigInt::operator=(const BigInt& other) {
    if (this != &other) {
        // The copy is complete before the swap; the old number then leaves with it and is zeroed
        // by the destructor.
        BigInt copy(other);
        std::swap(m_bn, copy.m_bn);
    }
    return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
    std::swap(m_bn, other.m_bn);
    return *this;
}
BigInt::~BigInt() {
    if (m_bn != nullptr) BN_clear_free(m_bn);
}

BigInt BigInt::from_u64(std::uint64_t value) {
    BigInt r;
    if (!BN_set_word(r.m_bn, value)) std::abort();
    return r;
}
BigInt BigInt::from_i64(std::int64_t value) {
    // Negating as unsigned keeps the smallest value defined: −2^63 gives the magnitude 2^63, where
    // a signed negation would overflow.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    BigInt r = from_u64(magnitude);
    BN_set_negative(r.m_bn, value < 0 ? 1 : 0);
    return r;
}
BigInt BigInt::from_bytes(std::span<const std::uint8_t> big_endian) {
    return BigInt(checked(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr)));
}
std::optional<BigInt> BigInt::from_hex(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    std::string copy(text);
    BIGNUM* bn = nullptr;
    // BN_hex2bn counts a leading minus among the characters it consumed, so a full parse of "-1f"
    // gives 3, the size of the text.
    if (BN_hex2bn(&bn, copy.c_str()) != static_cast<int>(copy.size())) {
        BN_free(bn);
        return std::nullopt;
    }
    return BigInt(bn);
}
BigInt BigInt::from_twos_complement(std::span<const std::uint8_t> content) {
    BigInt r = from_bytes(content);
    // A set top bit means negative: the byte 0xFE reads as 254, and 254 − 256 gives −2. Empty
    // content stays 0.
    if (!content.empty() && (content[0] & 0x80)) {
        // value − 2^(8·len)
        BigInt power;
        if (!BN_lshift(power.m_bn, BigInt::from_u64(1).m_bn, static_cast<int>(8 * content.size()))) std::abort();
        r = r - power;
    }
    return r;
}

bool BigInt::is_negative() const { return BN_is_negative(m_bn) != 0; }
bool BigInt::is_zero() const { return BN_is_zero(m_bn) != 0; }
std::size_t BigInt::bit_length() const { return static_cast<std::size_t>(BN_num_bits(m_bn)); }

std::vector<std::uint8_t> BigInt::magnitude_bytes() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(m_bn)));
    BN_bn2bin(m_bn, out.data());
    // Zero has no bytes in OpenSSL, so one 0 byte stands for it; to_twos_complement relies on this
    // when it reads m[0].
    if (out.empty()) out.push_back(0);
    return out;
}
std::optional<std::vector<std::uint8_t>> BigInt::to_fixed_bytes(std::size_t width) const {
    // The sign plays no part: the magnitude has to fit, and a shorter one is padded with zeros on
    // the left.
    if (static_cast<std::size_t>(BN_num_bytes(m_bn)) > width) return std::nullopt;
    std::vector<std::uint8_t> out(width);
    BN_bn2binpad(m_bn, out.data(), static_cast<int>(width));
    return out;
}
std::vector<std::uint8_t> BigInt::to_twos_complement() const {
    if (!is_negative()) {
        std::vector<std::uint8_t> m = magnitude_bytes();
        // The extra 0 keeps a positive value positive: 128 becomes 00 80, since 80 alone would
        // read as −128.
        if (m[0] & 0x80) m.insert(m.begin(), 0);
        return m;
    }
    // −v: the smallest width w with −v ≥ −2^(8w−1), then 2^(8w) − v
    std::size_t width = static_cast<std::size_t>(BN_num_bytes(m_bn));
    BigInt magnitude(*this);
    BN_set_negative(magnitude.m_bn, 0);
    BigInt half;
    BN_lshift(half.m_bn, BigInt::from_u64(1).m_bn, static_cast<int>(8 * width - 1));
    // For −128 the magnitude equals half (2^7), so one byte holds it: 256 − 128 = 0x80. For −129
    // it is larger, so two bytes are needed: 65536 − 129 gives FF 7F.
    if (magnitude > half) ++width;
    BigInt power;
    BN_lshift(power.m_bn, BigInt::from_u64(1).m_bn, static_cast<int>(8 * width));
    BigInt value = power - magnitude;
    return *value.to_fixed_bytes(width);
}
std::string BigInt::to_decimal() const {
    char* text = BN_bn2dec(m_bn);
    if (text == nullptr) std::abort();
    std::string out(text);
    OPENSSL_free(text);
    return out;
}
std::optional<std::int64_t> BigInt::to_i64() const {
    // With at most 63 bits of magnitude, eight bytes are enough and the negation below cannot
    // overflow.
    if (BN_num_bits(m_bn) > 63) return std::nullopt;
    auto bytes = to_fixed_bytes(8);
    std::uint64_t v = 0;
    for (std::uint8_t b : *bytes) v = (v << 8) | b;
    return is_negative() ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

BigInt operator+(const BigInt& a, const BigInt& b) {
    BigInt r;
    if (!BN_add(r.m_bn, a.m_bn, b.m_bn)) std::abort();
    return r;
}
BigInt operator-(const BigInt& a, const BigInt& b) {
    BigInt r;
    if (!BN_sub(r.m_bn, a.m_bn, b.m_bn)) std::abort();
    return r;
}
BigInt operator*(const BigInt& a, const BigInt& b) {
    BigInt r;
    auto ctx = new_ctx();
    if (!BN_mul(r.m_bn, a.m_bn, b.m_bn, ctx.get())) std::abort();
    return r;
}
BigInt BigInt::mod(const BigInt& m) const {
    BigInt r;
    auto ctx = new_ctx();
    // BN_nnmod never gives a negative remainder: −3 mod 7 is 4. A zero modulus makes it fail,
    // which aborts.
    if (!BN_nnmod(r.m_bn, m_bn, m.m_bn, ctx.get())) std::abort();
    return r;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = BN_cmp(a.m_bn, b.m_bn);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}
bool operator==(const BigInt& a, const BigInt& b) { return BN_cmp(a.m_bn, b.m_bn) == 0; }

}  // namespace crypto
