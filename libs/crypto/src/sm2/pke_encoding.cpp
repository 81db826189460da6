// The ciphertext record's DER and raw forms.

#include <algorithm>

#include "codec/der.hpp"
#include "crypto/sm2/pke.hpp"

namespace crypto::sm2 {
namespace {

constexpr std::size_t kCoordinate = 32;
// A prefix byte and both coordinates, 1 + 2 · 32 = 65 bytes; the compressed form below has the
// prefix and x only, 33 bytes.
constexpr std::size_t kUncompressed = 1 + 2 * kCoordinate;
constexpr std::size_t kCompressed = 1 + kCoordinate;

Sm2Error invalid(std::string detail) { return Sm2Error::make(Sm2Error::Kind::InvalidCiphertext, std::move(detail)); }

// Keeps the point decoder's text but changes the kind, so a bad C1 is reported as
// InvalidCiphertext and not as a bad parameter or point.
Sm2Error invalid_c1(const Sm2Error& decoder) { return invalid("invalid C1: " + decoder.display()); }

}  // namespace

// Big-endian and padded on the left. A value whose magnitude has 31 bytes is copied to out[1]
// onwards and out[0] stays zero; one of 33 bytes is an error and is never cut.
tl::expected<std::array<std::uint8_t, 32>, Sm2Error> coordinate_to_32_bytes(const BigInt& v) {
    const auto magnitude = v.magnitude_bytes();
    if (magnitude.size() > kCoordinate) return tl::unexpected(invalid("C1 coordinate too long"));
    std::array<std::uint8_t, 32> out{};
    std::copy(magnitude.begin(), magnitude.end(), out.end() - static_cast<std::ptrdiff_t>(magnitude.size()));
    return out;
}

// Unlike coordinate_to_32_bytes this cannot fail: a longer value keeps only its low-order bytes.
// With width 4, the magnitude 01 02 becomes 00 00 01 02, and 01 02 03 04 05 becomes 02 03 04 05.
std::vector<std::uint8_t> integer_to_be_fixed(const BigInt& v, std::size_t width) {
    const auto magnitude = v.magnitude_bytes();
    std::vector<std::uint8_t> out(width);
    const std::size_t n = std::min(width, magnitude.size());
    std::copy(magnitude.end() - static_cast<std::ptrdiff_t>(n), magnitude.end(),
              out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

std::vector<std::uint8_t> integer_to_be32(const BigInt& v) { return integer_to_be_fixed(v, kCoordinate); }

tl::expected<std::vector<std::uint8_t>, codec::Error> cipher_record_to_der(const Cipher& c) {
    codec::der::Writer w;
    const auto seq = w.begin_sequence();
    // DER integers are signed, so a coordinate whose top bit is set needs a leading zero byte and
    // takes 33 content bytes. Writing the bare magnitude would make it read back as negative.
    w.write_integer(c.x.to_twos_complement());
    w.write_integer(c.y.to_twos_complement());
    w.write_octet_string(c.c3);
    w.write_octet_string(c.c2);
    w.end(seq);
    return w.finish();
}

// Checks the structure only. That the coordinates fit 32 bytes and name a point on the curve is
// tested by ciphertext_from_der, so other callers must do this themselves.
tl::expected<Cipher, codec::Error> cipher_record_from_der(std::span<const std::uint8_t> bytes) {
    codec::der::Reader outer(bytes);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()).in("Cipher"));
    Cipher c;
    auto x = codec::with_context(seq->read_integer(), "Cipher.x");
    if (!x) return tl::unexpected(x.error());
    c.x = BigInt::from_twos_complement(*x);
    auto y = codec::with_context(seq->read_integer(), "Cipher.y");
    if (!y) return tl::unexpected(y.error());
    c.y = BigInt::from_twos_complement(*y);
    auto c3 = codec::with_context(seq->read_octet_string(), "Cipher.c3");
    if (!c3) return tl::unexpected(c3.error());
    c.c3.assign(c3->begin(), c3->end());
    auto c2 = codec::with_context(seq->read_octet_string(), "Cipher.c2");
    if (!c2) return tl::unexpected(c2.error());
    c.c2.assign(c2->begin(), c2->end());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(codec::Error(end.error()).in("Cipher"));
    return c;
}

tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_der(const Cipher& c) {
    auto out = cipher_record_to_der(c);
    if (!out)
        return tl::unexpected(
            Sm2Error::make(Sm2Error::Kind::Asn1Encoding, "failed to encode ciphertext: " + out.error().description()));
    return std::move(*out);
}

// The coordinates are widened to 32 bytes each, since the raw form has no length fields and a
// reader finds C2 and C3 by offset alone.
tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_raw(const Cipher& c, CipherOrder order,
                                                                    PointForm form) {
    const auto x = coordinate_to_32_bytes(c.x);
    if (!x) return tl::unexpected(x.error());
    const auto y = coordinate_to_32_bytes(c.y);
    if (!y) return tl::unexpected(y.error());
    return protocol::join_raw(protocol::encode_point(*x, *y, form), c.c3, c.c2, order);
}

// Builds the 65-byte form, 0x04 then x at offset 1 and y at offset 33, and passes it to
// decode_uncompressed_point. DER ciphertexts thus meet the same range and curve checks as raw
// ones.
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
    auto c = cipher_record_from_der(bytes);
    if (!c)
        return tl::unexpected(
            Sm2Error::make(Sm2Error::Kind::Asn1Decoding, "failed to decode ciphertext: " + c.error().description()));
    // Only the verdict is used here; the record keeps its integers, and decrypt_message calls
    // ciphertext_c1_point again to get the point.
    if (auto point = ciphertext_c1_point(*c); !point) return tl::unexpected(point.error());
    return std::move(*c);
}

// The first byte fixes the length of C1: 0x04 means 65 bytes, 0x02 or 0x03 means 33. The order of
// C2 and C3 cannot be seen in the bytes, so the caller must pass the one used when encrypting.
tl::expected<Cipher, Sm2Error> ciphertext_from_raw(std::span<const std::uint8_t> bytes, CipherOrder order) {
    // Must come before the prefix test, which reads bytes[0].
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
    const auto parts = protocol::split_raw(bytes, c1_len, order);
    if (!parts) return tl::unexpected(invalid("ciphertext too short"));
    // A compressed C1 has its y recovered here, so the record holds both coordinates whichever
    // form came in and can be written out as DER or raw.
    auto point = c1_len == kUncompressed ? decode_uncompressed_point(parts->c1) : decode_point(parts->c1);
    if (!point) return tl::unexpected(invalid_c1(point.error()));

    Cipher c;
    c.x = point->x.to_integer();
    c.y = point->y.to_integer();
    c.c3.assign(parts->c3.begin(), parts->c3.end());
    c.c2.assign(parts->c2.begin(), parts->c2.end());
    return c;
}

}  // namespace crypto::sm2
