// SM2 encryption and decryption in software.

#include "crypto/sm2/pke.hpp"
#include "sm2/constants.hpp"

namespace crypto::sm2 {
namespace {

// Bounds the retries inside protocol::encrypt, so that encryption ends with an error instead of
// looping without limit.
constexpr std::size_t kMaxAttempts = 100;

}  // namespace

tl::expected<std::vector<std::uint8_t>, Sm2Error> encrypt_message(const PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  std::optional<CipherOptions> options,
                                                                  const RandomSource& random) {
    // An empty message gives an empty ciphertext with no C1 or C3, and decrypt_message maps empty
    // input back to an empty message. This happens before the key is looked at.
    if (message.empty()) return std::vector<std::uint8_t>{};
    // A PublicKey is tested again here, before its point enters the curve arithmetic, whose
    // formulas hold only for points on the curve.
    if (!key.point().is_on_curve())
        return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidPublicKey, "point not on curve"));
    const CipherOptions opts = options.value_or(CipherOptions{});
    auto parts = protocol::encrypt(core::jac_from_affine(key.point().core()), message, random, kMaxAttempts);
    if (!parts) {
        // A failing random source is reported apart from running out of attempts, as only the
        // latter is an internal error.
        if (parts.error() == protocol::EncryptFailure::RandomSource)
            return tl::unexpected(detail::random_failure());
        return tl::unexpected(Sm2Error::make(Sm2Error::Kind::Internal, "failed to encrypt after maximum retries"));
    }
    Cipher record;
    record.x = BigInt::from_bytes(parts->x1);
    record.y = BigInt::from_bytes(parts->y1);
    record.c3.assign(parts->c3.begin(), parts->c3.end());
    record.c2 = std::move(parts->c2);
    // Raw output carries C1 uncompressed and follows the requested order. The order has no effect
    // on DER, where the fields have fixed places.
    if (opts.encoding == CipherEncoding::Raw) return ciphertext_to_raw(record, opts.order, PointForm::Uncompressed);
    return ciphertext_to_der(record);
}

tl::expected<std::vector<std::uint8_t>, Sm2Error> decrypt_message(const PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  std::optional<CipherOptions> options) {
    if (ciphertext.empty()) return std::vector<std::uint8_t>{};
    // Without options the input is taken as DER; the format is not detected from the bytes, so raw
    // ciphertexts need the option set.
    const bool raw = options && options->encoding == CipherEncoding::Raw;
    auto record = raw ? ciphertext_from_raw(ciphertext, options->order) : ciphertext_from_der(ciphertext);
    if (!record) return tl::unexpected(record.error());
    // Rebuilds C1 as a point checked to be on the curve before the private scalar is applied to
    // it.
    const auto c1 = ciphertext_c1_point(*record);
    if (!c1) return tl::unexpected(c1.error());
    // Every failure of the decryption proper is one error: the cause is not told apart.
    auto message = protocol::decrypt(private_key_scalar(key).core(), c1->core(), record->c3, record->c2);
    if (!message) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::DecryptionFailed));
    return std::move(*message);
}

}  // namespace crypto::sm2
