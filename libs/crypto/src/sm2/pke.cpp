// SM2 encryption and decryption in software.

#include <openssl/crypto.h>

#include "crypto/sm2/pke.hpp"
#include "crypto/sm3.hpp"

namespace crypto::sm2 {
namespace {

constexpr int kMaxAttempts = 100;

struct SharedPoint {
    core::Bytes32 x2;
    core::Bytes32 y2;
    ~SharedPoint() {
        OPENSSL_cleanse(x2.data(), x2.size());
        OPENSSL_cleanse(y2.data(), y2.size());
    }
};

// t = KDF(x2 ‖ y2, klen).
std::vector<std::uint8_t> key_material(const SharedPoint& s, std::size_t klen) {
    Sm3Hasher z;
    z.update(s.x2);
    z.update(s.y2);
    return sm3_kdf(z, klen);
}

bool all_zero(const std::vector<std::uint8_t>& t) {
    std::uint8_t acc = 0;
    for (auto b : t) acc |= b;
    return acc == 0;
}

// SM3(x2 ‖ M ‖ y2).
Sm3Digest check_value(const SharedPoint& s, std::span<const std::uint8_t> message) {
    Sm3Hasher h;
    h.update(s.x2);
    h.update(message);
    h.update(s.y2);
    return h.finalize();
}

std::optional<SharedPoint> shared_point(const ProjectivePoint& p) {
    auto affine = p.to_affine();
    if (!affine) return std::nullopt;
    return SharedPoint{affine->x.to_bytes(), affine->y.to_bytes()};
}

void wipe(std::vector<std::uint8_t>& v) { OPENSSL_cleanse(v.data(), v.size()); }

}  // namespace

tl::expected<std::vector<std::uint8_t>, Sm2Error> encrypt_message(const PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  std::optional<CipherOptions> options,
                                                                  const RandomSource& random) {
    if (message.empty()) return std::vector<std::uint8_t>{};
    if (!key.point().is_on_curve())
        return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidPublicKey, "point not on curve"));
    const CipherOptions opts = options.value_or(CipherOptions{});
    const ProjectivePoint p = ProjectivePoint::from_affine(key.point());

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        auto k = Scalar::random(random);
        if (!k) return tl::unexpected(k.error());
        const auto c1 = scalar_mul_base(*k).to_affine();
        if (!c1) continue;
        const auto s = shared_point(scalar_mul(p, *k));
        if (!s) continue;
        auto t = key_material(*s, message.size());
        if (all_zero(t)) continue;

        Cipher record;
        record.x = c1->x.to_integer();
        record.y = c1->y.to_integer();
        const Sm3Digest c3 = check_value(*s, message);
        record.c3.assign(c3.begin(), c3.end());
        record.c2.resize(message.size());
        for (std::size_t i = 0; i < message.size(); ++i) record.c2[i] = message[i] ^ t[i];
        wipe(t);
        if (opts.encoding == CipherEncoding::Raw) return ciphertext_to_raw(record, opts.order, PointForm::Uncompressed);
        return ciphertext_to_der(record);
    }
    return tl::unexpected(Sm2Error::make(Sm2Error::Kind::Internal, "failed to encrypt after maximum retries"));
}

tl::expected<std::vector<std::uint8_t>, Sm2Error> decrypt_message(const PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  std::optional<CipherOptions> options) {
    if (ciphertext.empty()) return std::vector<std::uint8_t>{};
    const bool raw = options && options->encoding == CipherEncoding::Raw;
    auto record = raw ? ciphertext_from_raw(ciphertext, options->order) : ciphertext_from_der(ciphertext);
    if (!record) return tl::unexpected(record.error());
    const auto c1 = ciphertext_c1_point(*record);
    if (!c1) return tl::unexpected(c1.error());

    const Sm2Error failed = Sm2Error::make(Sm2Error::Kind::DecryptionFailed);
    const auto s = shared_point(scalar_mul(ProjectivePoint::from_affine(*c1), private_key_scalar(key)));
    if (!s) return tl::unexpected(failed);
    auto t = key_material(*s, record->c2.size());
    if (all_zero(t)) return tl::unexpected(failed);

    std::vector<std::uint8_t> message(record->c2.size());
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = record->c2[i] ^ t[i];
    wipe(t);
    const Sm3Digest u = check_value(*s, message);
    // Constant time, so a forger learns nothing from how far the check got.
    if (record->c3.size() != u.size() || CRYPTO_memcmp(record->c3.data(), u.data(), u.size()) != 0) {
        wipe(message);
        return tl::unexpected(failed);
    }
    return message;
}

}  // namespace crypto::sm2
