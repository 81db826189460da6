// The ciphertext record's DER and raw forms.

#include <algorithm>

#include "codec/der.hpp"
#include "crypto/sm2/pke.hpp"

namespace crypto::sm2 {
namespace {

constexpr std::size_t kCoordinate = 32;
constexpr std::size_t kC3 = 32;
constexpr std::size_t kUncompressed = 1 + 2 * kCoordinate;
constexpr std::size_t kCompressed = 1 + kCoordinate;

Sm2Error invalid(std::string detail) { return Sm2Error::make(Sm2Error::Kind::InvalidCiphertext, std::move(detail)); }

Sm2Error invalid_c1(const Sm2Error& decoder) { return invalid("invalid C1: " + decoder.display()); }

Sm2Error decode_failure(codec::Error e, std::string_view field) {
    e.in(field);
    return Sm2Error::make(Sm2Error::Kind::Asn1Decoding, "failed to decode ciphertext: " + e.description());
}

}  // namespace

tl::expected<std::array<std::uint8_t, 32>, Sm2Error> coordinate_to_32_bytes(const BigInt& v) {
    const auto magnitude = v.magnitude_bytes();
    if (magnitude.size() > kCoordinate) return tl::unexpected(invalid("C1 coordinate too long"));
    std::array<std::uint8_t, 32> out{};
    std::copy(magnitude.begin(), magnitude.end(), out.end() - static_cast<std::ptrdiff_t>(magnitude.size()));
    return out;
}

std::vector<std::uint8_t> integer_to_be_fixed(const BigInt& v, std::size_t width) {
    const auto magnitude = v.magnitude_bytes();
    std::vector<std::uint8_t> out(width);
    const std::size_t n = std::min(width, magnitude.size());
    std::copy(magnitude.end() - static_cast<std::ptrdiff_t>(n), magnitude.end(),
              out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

std::vector<std::uint8_t> integer_to_be32(const BigInt& v) { return integer_to_be_fixed(v, kCoordinate); }

tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_der(const Cipher& c) {
    codec::der::Writer w;
    const auto seq = w.begin_sequence();
    w.write_integer(c.x.to_twos_complement());
    w.write_integer(c.y.to_twos_complement());
    w.write_octet_string(c.c3);
    w.write_octet_string(c.c2);
    w.end(seq);
    auto out = w.finish();
    if (!out)
        return tl::unexpected(
            Sm2Error::make(Sm2Error::Kind::Asn1Encoding, "failed to encode ciphertext: " + out.error().description()));
    return std::move(*out);
}

tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_raw(const Cipher& c, CipherOrder order,
                                                                    PointForm form) {
    const auto x = coordinate_to_32_bytes(c.x);
    if (!x) return tl::unexpected(x.error());
    const auto y = coordinate_to_32_bytes(c.y);
    if (!y) return tl::unexpected(y.error());
    std::vector<std::uint8_t> out;
    out.reserve(kUncompressed + c.c3.size() + c.c2.size());
    if (form == PointForm::Compressed) {
        out.push_back(static_cast<std::uint8_t>(0x02 | ((*y)[31] & 1)));
        out.insert(out.end(), x->begin(), x->end());
    } else {
        out.push_back(0x04);
        out.insert(out.end(), x->begin(), x->end());
        out.insert(out.end(), y->begin(), y->end());
    }
    const auto& first = order == CipherOrder::C1C2C3 ? c.c2 : c.c3;
    const auto& second = order == CipherOrder::C1C2C3 ? c.c3 : c.c2;
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

tl::expected<AffinePoint, Sm2Error> ciphertext_c1_point(const Cipher& c) {
    const auto x = coordinate_to_32_bytes(c.x);
    if (!x) return tl::unexpected(x.error());
    const auto y = coordinate_to_32_bytes(c.y);
    if (!y) return tl::unexpected(y.error());
    std::array<std::uint8_t, kUncompressed> encoded{0x04};
    std::copy(x->begin(), x->end(), encoded.begin() + 1);
    std::copy(y->begin(), y->end(), encoded.begin() + 1 + kCoordinate);
    auto point = decode_uncompressed_point(encoded);
    if (!point) return tl::unexpected(invalid_c1(point.error()));
    return std::move(*point);
}

tl::expected<Cipher, Sm2Error> ciphertext_from_der(std::span<const std::uint8_t> bytes) {
    codec::der::Reader outer(bytes);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(decode_failure(std::move(seq.error()), "Cipher"));
    Cipher c;
    auto x = seq->read_integer();
    if (!x) return tl::unexpected(decode_failure(std::move(x.error()), "Cipher.x"));
    c.x = BigInt::from_twos_complement(*x);
    auto y = seq->read_integer();
    if (!y) return tl::unexpected(decode_failure(std::move(y.error()), "Cipher.y"));
    c.y = BigInt::from_twos_complement(*y);
    auto c3 = seq->read_octet_string();
    if (!c3) return tl::unexpected(decode_failure(std::move(c3.error()), "Cipher.c3"));
    c.c3.assign(c3->begin(), c3->end());
    auto c2 = seq->read_octet_string();
    if (!c2) return tl::unexpected(decode_failure(std::move(c2.error()), "Cipher.c2"));
    c.c2.assign(c2->begin(), c2->end());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(decode_failure(std::move(end.error()), "Cipher"));
    if (auto point = ciphertext_c1_point(c); !point) return tl::unexpected(point.error());
    return c;
}

tl::expected<Cipher, Sm2Error> ciphertext_from_raw(std::span<const std::uint8_t> bytes, CipherOrder order) {
    if (bytes.empty()) return tl::unexpected(invalid("ciphertext too short"));
    std::size_t c1_len = 0;
    if (bytes[0] == 0x04) {
        c1_len = kUncompressed;
    } else if (bytes[0] == 0x02 || bytes[0] == 0x03) {
        c1_len = kCompressed;
    } else {
        return tl::unexpected(invalid("invalid C1 prefix"));
    }
    // At least one byte of C2.
    if (bytes.size() <= c1_len + kC3) return tl::unexpected(invalid("ciphertext too short"));
    const auto c1 = bytes.first(c1_len);
    auto point = c1_len == kUncompressed ? decode_uncompressed_point(c1) : decode_point(c1);
    if (!point) return tl::unexpected(invalid_c1(point.error()));

    Cipher c;
    c.x = point->x.to_integer();
    c.y = point->y.to_integer();
    const auto rest = bytes.subspan(c1_len);
    const auto c3 = order == CipherOrder::C1C2C3 ? rest.last(kC3) : rest.first(kC3);
    const auto c2 = order == CipherOrder::C1C2C3 ? rest.first(rest.size() - kC3) : rest.subspan(kC3);
    c.c3.assign(c3.begin(), c3.end());
    c.c2.assign(c2.begin(), c2.end());
    return c;
}

}  // namespace crypto::sm2
