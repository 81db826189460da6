/*
 * Encrypts and decrypts with SM2, in the raw layout of concatenated parts and in a DER sequence.
 * Both encryption entry points take their parts from encrypt_parts and differ only in how they lay
 * them out. Both decryption entry points locate C1, C2 and C3 and then meet in open_parts, which
 * checks the point, derives the mask and releases the message only if its digest agrees. The raw
 * form does not record its point format or component order, so the caller must pass the same flags
 * to decrypt as to encrypt.
 */
#include "crypto/sm2/p256_ecc_encrypt.hpp"

#include <algorithm>

#include "codec/der.hpp"
#include "crypto/sm2/p256_ecc_detail.hpp"
#include "crypto/sm2/pke.hpp"
#include "crypto/sm2/sm2_util.hpp"
#include "crypto/sm3.hpp"

namespace talv::crypto {

namespace core = ::crypto::sm2::core;
namespace der = codec::der;

namespace {

// The component order of raw ciphertexts is the engine's; this layer's flag (true: C1 ‖ C3 ‖ C2) is
// turned into it here and nowhere else.
using ::crypto::sm2::CipherOrder;
CipherOrder order_from_flag(bool c1c3c2) { return c1c3c2 ? CipherOrder::C1C3C2 : CipherOrder::C1C2C3; }

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The input of the key derivation: x in bytes 0 to 31 and y in 32 to 63. The fixed widths keep
// leading zeros, without which the two sides could derive different masks.
codec::SecureBytes joined(const detail::AffineBytes& s) {
    codec::SecureBytes z(64);
    std::copy(s.x.begin(), s.x.end(), z.begin());
    std::copy(s.y.begin(), s.y.end(), z.begin() + 32);
    return z;
}

// C3 = SM3(x2 ‖ M ‖ y2).
::crypto::Sm3Digest digest_of(const detail::AffineBytes& s, std::span<const std::uint8_t> message) {
    ::crypto::Sm3Hasher h;
    h.update(s.x);
    h.update(message);
    h.update(s.y);
    return h.finalize();
}

// C1 is kept in two forms: the point for sm2_encode_point, and the affine coordinates for the DER
// integers.
struct Encrypted {
    JacobianPoint c1;
    detail::AffineBytes c1_affine;
    ::crypto::Sm3Digest c3;
    std::vector<std::uint8_t> c2;
};

// k·G is sent as C1 while k·P stays secret. The holder of d reaches the same point from C1, since
// d·(k·G) = k·(d·G), and so derives the same mask.
tl::expected<Encrypted, Sm2ErrorKind> encrypt_parts(const Sm2PublicKey& key, std::span<const std::uint8_t> message) {
    for (;;) {
        ScalarElem k = detail::draw_scalar(detail::ScalarBound::Nonce);
        JacobianPoint c1 = sm2_mul_base(k);
        // The cofactor is 1, so h·P is P itself.
        if (sm2_point_is_infinity(key.point)) {
            core::wipe(k);
            return tl::unexpected(Sm2ErrorKind::InfinitePoint);
        }
        detail::AffineBytes s = detail::affine_bytes(sm2_mul_point(key.point, k));
        // Wiped right after its last use: k and the public key are enough to recompute the mask.
        core::wipe(k);
        auto z = joined(s);
        std::vector<std::uint8_t> t = sm2_kdf(z, message.size());
        if (all_zero(t)) continue;
        auto c2 = xor_bytes(message, t);
        std::fill(t.begin(), t.end(), 0);
        if (!c2) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
        // The digest covers the plaintext, not C2, and needs the shared point, so s can be wiped
        // only after this line.
        Encrypted out{c1, detail::affine_bytes(c1), digest_of(s, message), std::move(*c2)};
        core::wipe(s);
        return out;
    }
}

// Everything after C1 is located: d·C1, the mask, the message and its digest check.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> open_parts(const Sm2PrivateKey& key, const JacobianPoint& c1,
                                                                 std::span<const std::uint8_t> c3,
                                                                 std::span<const std::uint8_t> c2) {
    // Reads x and y as affine coordinates, so c1 must arrive with Z = 1, as sm2_decrypt_der builds
    // it. The check has to precede the multiplication: a point off the curve may lie in a small
    // group, where the product would depend on just part of d.
    if (!sm2_affine_on_curve(c1.x, c1.y)) return tl::unexpected(Sm2ErrorKind::CheckPoint);
    if (sm2_point_is_infinity(c1)) return tl::unexpected(Sm2ErrorKind::InfinitePoint);
    detail::AffineBytes s = detail::affine_bytes(sm2_mul_point(c1, key.d));
    auto z = joined(s);
    std::vector<std::uint8_t> t = sm2_kdf(z, c2.size());
    if (all_zero(t)) return tl::unexpected(Sm2ErrorKind::ZeroVector);
    auto message = xor_bytes(c2, t);
    std::fill(t.begin(), t.end(), 0);
    if (!message) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
    // The digest can be computed only once the message is recovered, so the plaintext exists
    // before it is known to be genuine. It is returned only after the comparison succeeds.
    const auto u = digest_of(s, *message);
    core::wipe(s);
    if (!detail::equal_constant_time(u, c3)) {
        // An unverified message is cleared and never reaches the caller.
        std::fill(message->begin(), message->end(), 0);
        return tl::unexpected(Sm2ErrorKind::HashMismatch);
    }
    return std::move(*message);
}

// The magnitude of INTEGER contents as 32 bytes: shorter values padded, longer ones keep their last 32.
std::array<std::uint8_t, 32> coordinate_bytes(std::span<const std::uint8_t> content) {
    codec::Bytes magnitude(content.begin(), content.end());
    if (der::integer_is_negative(content)) {
        // |v| of a two's-complement value: invert and add one.
        std::uint16_t carry = 1;
        // Goes from the last byte to the first so the carry can travel. For FF 00, which is −256,
        // the 00 becomes FF + 1 = 00 with carry 1, and the FF becomes 00 + 1 = 01, giving 01 00.
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
            // The inner cast matters because ~ works on an int: without it the high bits would be
            // set and the carry would be wrong.
            std::uint16_t v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(~*it) + carry);
            *it = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
    }
    std::array<std::uint8_t, 32> out{};
    std::span<const std::uint8_t> tail(magnitude);
    // The usual case is 33 bytes, where a coordinate with its top bit set carries a 00 sign byte
    // in front; dropping the front leaves the 32-byte value.
    if (tail.size() > 32) tail = tail.subspan(tail.size() - 32);
    // Aligned to the right: 31 bytes are written from offset 1, leaving out[0] zero.
    std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(32 - tail.size()));
    return out;
}

}  // namespace

// x and y are INTEGER contents with any sign byte included, not 32-byte magnitudes; integer_of and
// the decoder both produce that form.
tl::expected<codec::Bytes, codec::Error> encode_sm2_cipher_der(const Cipher& cipher) {
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_integer(cipher.x);
    w.write_integer(cipher.y);
    w.write_octet_string(cipher.c3);
    w.write_octet_string(cipher.c2);
    w.end(seq);
    return w.finish();
}

// Checks the structure only. The size of c3 and whether x and y lie on the curve are left to
// sm2_decrypt_der and open_parts. The field order is fixed: x, y, c3, c2.
tl::expected<Cipher, codec::Error> decode_sm2_cipher_der(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error().in("Cipher"));
    Cipher out;
    auto integer = [&](codec::Bytes& field, std::string_view name) -> tl::expected<void, codec::Error> {
        auto v = codec::with_context(seq->read_integer(), name);
        if (!v) return tl::unexpected(v.error());
        // Copied into the field, so the Cipher owns its bytes.
        field.assign(v->begin(), v->end());
        return {};
    };
    auto octets = [&](codec::Bytes& field, std::string_view name) -> tl::expected<void, codec::Error> {
        auto v = codec::with_context(seq->read_octet_string(), name);
        if (!v) return tl::unexpected(v.error());
        field.assign(v->begin(), v->end());
        return {};
    };
    if (auto r = integer(out.x, "Cipher.x"); !r) return tl::unexpected(r.error());
    if (auto r = integer(out.y, "Cipher.y"); !r) return tl::unexpected(r.error());
    if (auto r = octets(out.c3, "Cipher.c3"); !r) return tl::unexpected(r.error());
    if (auto r = octets(out.c2, "Cipher.c2"); !r) return tl::unexpected(r.error());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(codec::Error(end.error()).in("Cipher"));
    return out;
}

// The result is the encoded point, 32 digest bytes and as many bytes as the message: for 5 bytes,
// 65 + 32 + 5 = 102, or 70 with a compressed point.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt(const Sm2PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  bool compressed, bool c1c3c2) {
    auto parts = encrypt_parts(key, message);
    if (!parts) return tl::unexpected(parts.error());
    std::vector<std::uint8_t> out = sm2_encode_point(parts->c1, compressed);
    out.reserve(out.size() + 32 + parts->c2.size());
    if (order_from_flag(c1c3c2) == CipherOrder::C1C3C2) {
        out.insert(out.end(), parts->c3.begin(), parts->c3.end());
        out.insert(out.end(), parts->c2.begin(), parts->c2.end());
    } else {
        out.insert(out.end(), parts->c2.begin(), parts->c2.end());
        out.insert(out.end(), parts->c3.begin(), parts->c3.end());
    }
    return out;
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt_der(const Sm2PublicKey& key,
                                                                      std::span<const std::uint8_t> message) {
    auto parts = encrypt_parts(key, message);
    if (!parts) return tl::unexpected(parts.error());
    // Writes a complete INTEGER and takes back just its contents, leaving the sign rule to the
    // writer: a coordinate starting with 9A comes out as 33 bytes starting 00 9A.
    auto integer_of = [](std::span<const std::uint8_t> magnitude) {
        der::Writer w;
        w.write_unsigned_integer(magnitude);
        auto tlv = w.finish();
        auto content = der::read_single(*tlv);
        return codec::Bytes(content->content.begin(), content->content.end());
    };
    Cipher cipher{integer_of(parts->c1_affine.x), integer_of(parts->c1_affine.y),
                  codec::Bytes(parts->c3.begin(), parts->c3.end()), std::move(parts->c2)};
    auto der = encode_sm2_cipher_der(cipher);
    if (!der) return tl::unexpected(Sm2ErrorKind::InvalidDer);
    return std::move(*der);
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt(const Sm2PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  bool compressed, bool c1c3c2) {
    const std::size_t c1_len = compressed ? 33 : 65;
    // At least one byte of C2 is required: with an uncompressed point 97 bytes are refused and 98
    // accepted, with a compressed one 65 and 66. This also keeps the subtraction below from
    // wrapping.
    if (ciphertext.size() <= c1_len + 32) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
    auto c1 = sm2_decode_point(ciphertext.first(c1_len));
    if (!c1) return tl::unexpected(c1.error());
    auto rest = ciphertext.subspan(c1_len);
    // For 102 bytes with an uncompressed point, rest is 37 bytes and C2 is 5.
    const std::size_t c2_len = rest.size() - 32;
    if (order_from_flag(c1c3c2) == CipherOrder::C1C3C2) {
        return open_parts(key, *c1, rest.first(32), rest.subspan(32));
    }
    return open_parts(key, *c1, rest.subspan(c2_len), rest.first(c2_len));
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt_der(const Sm2PrivateKey& key,
                                                                      std::span<const std::uint8_t> der) {
    auto cipher = decode_sm2_cipher_der(der);
    if (!cipher) return tl::unexpected(Sm2ErrorKind::InvalidDer);
    const auto x = coordinate_bytes(cipher->x);
    const auto y = coordinate_bytes(cipher->y);
    // The coordinates are used as received, with Z set to one; open_parts decides whether they
    // form a valid point.
    JacobianPoint c1{core::fe_to_mont(sm2_field_from_bytes(x)), core::fe_to_mont(sm2_field_from_bytes(y)),
                     core::fe_one()};
    if (cipher->c3.size() != 32) {
        // The digest can never match, but the order of the checks stays that of the raw form.
        auto opened = open_parts(key, c1, std::array<std::uint8_t, 32>{}, cipher->c2);
        // An error from an earlier check, such as CheckPoint, is passed on. Any other outcome,
        // even a successful opening against the zero digest, ends as HashMismatch.
        if (!opened && opened.error() != Sm2ErrorKind::HashMismatch) return tl::unexpected(opened.error());
        return tl::unexpected(Sm2ErrorKind::HashMismatch);
    }
    return open_parts(key, c1, cipher->c3, cipher->c2);
}

}  // namespace talv::crypto
