#include "client_crypto/sm2/p256_ecc_encrypt.hpp"

#include <limits>

#include "client_crypto/rng.hpp"
#include "client_crypto/sm2/p256_ecc_detail.hpp"
#include "crypto/sm2/pke.hpp"
#include "crypto/sm2/protocol.hpp"

namespace talv::crypto {

namespace engine = ::crypto::sm2;
namespace protocol = ::crypto::sm2::protocol;

namespace {

// The component order of raw ciphertexts is the engine's; this layer's flag (true: C1 ‖ C3 ‖ C2) is
// turned into it here and nowhere else.
protocol::CipherOrder order_from_flag(bool c1c3c2) {
    return c1c3c2 ? protocol::CipherOrder::C1C3C2 : protocol::CipherOrder::C1C2C3;
}

tl::expected<protocol::CipherParts, Sm2ErrorKind> encrypt_parts(const Sm2PublicKey& key,
                                                                std::span<const std::uint8_t> message) {
    // k·P for a point off the curve can fall in a small group, where anyone can guess the mask.
    if (!sm2_point_on_curve(key.point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    // The cofactor is 1, so h·P is P itself.
    if (sm2_point_is_infinity(key.point)) return tl::unexpected(Sm2ErrorKind::InfinitePoint);
    // The mask of an empty message would be one whole block and no longer fit it.
    if (message.empty()) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
    // A nonce whose mask is all zeros is drawn again, with no limit.
    auto parts = protocol::encrypt(key.point, message, random_source(), std::numeric_limits<std::size_t>::max());
    if (!parts) detail::random_source_failed();
    return std::move(*parts);
}

// Everything after C1 is located: d·C1, the mask, the message and its digest check.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> open_parts(const Sm2PrivateKey& key, const JacobianPoint& c1,
                                                                 std::span<const std::uint8_t> c3,
                                                                 std::span<const std::uint8_t> c2) {
    if (!sm2_affine_on_curve(c1.x, c1.y)) return tl::unexpected(Sm2ErrorKind::CheckPoint);
    if (sm2_point_is_infinity(c1)) return tl::unexpected(Sm2ErrorKind::InfinitePoint);
    // Only the DER form can carry an empty C2: its mask of one whole block no longer fits it.
    if (c2.empty()) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
    auto message = protocol::decrypt(key.d, AffinePoint{c1.x, c1.y}, c3, c2);
    if (message) return std::move(*message);
    switch (message.error()) {
        case protocol::DecryptFailure::SharedPointAtInfinity: return tl::unexpected(Sm2ErrorKind::InfinitePoint);
        case protocol::DecryptFailure::ZeroMask: return tl::unexpected(Sm2ErrorKind::ZeroVector);
        case protocol::DecryptFailure::Mismatch: break;
    }
    return tl::unexpected(Sm2ErrorKind::HashMismatch);
}

engine::Cipher engine_record(const Cipher& cipher) {
    using ::crypto::BigInt;
    return engine::Cipher{BigInt::from_twos_complement(cipher.x), BigInt::from_twos_complement(cipher.y),
                          cipher.c3, cipher.c2};
}

}  // namespace

tl::expected<codec::Bytes, codec::Error> encode_sm2_cipher_der(const Cipher& cipher) {
    return engine::cipher_record_to_der(engine_record(cipher));
}

tl::expected<Cipher, codec::Error> decode_sm2_cipher_der(std::span<const std::uint8_t> input) {
    auto record = engine::cipher_record_from_der(input);
    if (!record) return tl::unexpected(record.error());
    // The reader takes minimal INTEGERs only, so their contents come back byte for byte.
    return Cipher{record->x.to_twos_complement(), record->y.to_twos_complement(), std::move(record->c3),
                  std::move(record->c2)};
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt(const Sm2PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  bool compressed, bool c1c3c2) {
    auto parts = encrypt_parts(key, message);
    if (!parts) return tl::unexpected(parts.error());
    const auto c1 = protocol::encode_point(parts->x1, parts->y1,
                                           compressed ? protocol::PointForm::Compressed : protocol::PointForm::Uncompressed);
    return protocol::join_raw(c1, parts->c3, parts->c2, order_from_flag(c1c3c2));
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt_der(const Sm2PublicKey& key,
                                                                      std::span<const std::uint8_t> message) {
    auto parts = encrypt_parts(key, message);
    if (!parts) return tl::unexpected(parts.error());
    const engine::Cipher record{::crypto::BigInt::from_bytes(parts->x1), ::crypto::BigInt::from_bytes(parts->y1),
                                std::vector<std::uint8_t>(parts->c3.begin(), parts->c3.end()), std::move(parts->c2)};
    auto der = engine::cipher_record_to_der(record);
    if (!der) return tl::unexpected(Sm2ErrorKind::InvalidDer);
    return std::move(*der);
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt(const Sm2PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  bool compressed, bool c1c3c2) {
    const auto parts = protocol::split_raw(ciphertext, compressed ? 33 : 65, order_from_flag(c1c3c2));
    if (!parts) return tl::unexpected(Sm2ErrorKind::InvalidCiphertext);
    auto c1 = sm2_decode_point(parts->c1);
    if (!c1) return tl::unexpected(c1.error());
    return open_parts(key, *c1, parts->c3, parts->c2);
}

tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt_der(const Sm2PrivateKey& key,
                                                                      std::span<const std::uint8_t> der) {
    auto cipher = engine::cipher_record_from_der(der);
    if (!cipher) return tl::unexpected(Sm2ErrorKind::InvalidDer);
    // Coordinates by magnitude: shorter ones padded, longer ones keep their last 32 bytes.
    const auto x = engine::integer_to_be32(cipher->x);
    const auto y = engine::integer_to_be32(cipher->y);
    const JacobianPoint c1{sm2_field_to_mont(sm2_field_from_bytes(x)), sm2_field_to_mont(sm2_field_from_bytes(y)),
                           sm2_field_one()};
    return open_parts(key, c1, cipher->c3, cipher->c2);
}

}  // namespace talv::crypto
