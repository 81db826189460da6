// Certificate keys, on certificates OpenSSL makes at test time (signed by a throwaway P-256 issuer).

#include <gtest/gtest.h>

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/sm2/key.hpp"
#include "sm2_peers.hpp"
#include "vekta/crypto/certificate.hpp"

namespace {

using namespace vekta;
using sm2_peers::Pkey;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds real X.509 certificates in memory and checks that the key readers return the same key
// OpenSSL holds. A subject key goes through certificate(), which may swap in a hand-made key field
// through key_of before signing, and the resulting DER goes to the function under test. Expected
// values come straight from the subject key, through uncompressed_point or spki_of. The issuer and
// subject keys are generated once per run in function-local statics, so no test may depend on
// their exact values.
EVP_PKEY* issuer() {
    static Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return key.get();
}

// A certificate for `subject_key`; `adjust` may rewrite its key before it is signed.
codec::Bytes certificate(EVP_PKEY* subject_key, const std::function<void(X509*)>& adjust = {}) {
    X509Ptr x(X509_new(), X509_free);
    // The field is zero-based: 2 means version 3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("测试"), -1, -1, 0);
    // The issuer name repeats the subject although another key signs, so the certificate looks
    // self-issued but its signature does not match its own key.
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    EXPECT_EQ(X509_set_pubkey(x.get(), subject_key), 1);
    // The signature covers the key field, so the change has to come before signing.
    if (adjust) adjust(x.get());
    EXPECT_GT(X509_sign(x.get(), issuer(), EVP_sha256()), 0);
    // Starting from null makes i2d_X509 allocate the buffer, which must go back through
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(x.get(), &der);
    codec::Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

// Replaces the certificate's key algorithm and key bits as given (no parameters).
std::function<void(X509*)> key_of(const char* oid, codec::Bytes bits) {
    // The bits are captured by value because the returned function runs after the caller's
    // argument may be gone.
    return [oid, bits](X509* x) {
        // X509_PUBKEY_set0_param takes ownership of this buffer and it is later freed with the
        // certificate, so it has to come from OpenSSL's allocator.
        auto* data = static_cast<unsigned char*>(OPENSSL_malloc(bits.size()));
        std::memcpy(data, bits.data(), bits.size());
        X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj(oid, 1), V_ASN1_UNDEF, nullptr, data,
                               static_cast<int>(bits.size()));
    };
}

codec::Bytes spki_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    codec::Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

// The first query, with no buffer, only yields the size. For SM2 that is 65 bytes: 04, then X and
// Y of 32 bytes each.
codec::Bytes uncompressed_point(EVP_PKEY* key) {
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &size);
    codec::Bytes point(size);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
    return point;
}

struct Keys {
    Pkey sm2{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    Pkey p256{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    // The cast is required: the bit count is a variadic argument that OpenSSL reads as size_t, and
    // a plain int would not match.
    Pkey rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024))};
};
const Keys& keys() {
    static const Keys k;
    return k;
}

TEST(CertificateKeys, Sm2WithAndWithoutTheCurveParameter) {
    const auto point = uncompressed_point(keys().sm2.get());
    ASSERT_EQ(point.size(), 65u);
    const auto expected = crypto::sm2::public_key_from_sec1(point).value();

    // This form has the general EC algorithm with the SM2 curve as its parameter.
    const auto with_parameter = certificate(keys().sm2.get());
    auto key = certificate_sm2_public_key(with_parameter);
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(*key, expected);

    // Here the SM2 curve identifier itself stands as the algorithm, with no parameter; both forms
    // must give the same key.
    const auto bare = certificate(keys().sm2.get(), key_of("1.2.156.10197.1.301", point));
    auto bare_key = certificate_sm2_public_key(bare);
    ASSERT_TRUE(bare_key) << bare_key.error().display();
    EXPECT_EQ(*bare_key, expected);
}

TEST(CertificateKeys, OtherKeysAndBadPointsAreRefused) {
    // P-256 shares its algorithm identifier with the first SM2 form, so the curve parameter has to
    // decide.
    EXPECT_EQ(certificate_sm2_public_key(certificate(keys().p256.get())).error().display(),
              "证书公钥算法非 SM2: 1.2.840.10045.2.1");
    EXPECT_EQ(certificate_sm2_public_key(certificate(keys().rsa.get())).error().display(),
              "证书公钥算法非 SM2: 1.2.840.113549.1.1.1");

    auto point = uncompressed_point(keys().sm2.get());
    // Compressed form is 02 or 03, by the parity of Y's last byte, followed by X: 33 bytes. It
    // names the same valid point, yet only the uncompressed form is accepted.
    codec::Bytes compressed{static_cast<std::uint8_t>(0x02 | (point[64] & 1))};
    compressed.insert(compressed.end(), point.begin() + 1, point.begin() + 33);
    auto refused = certificate_sm2_public_key(certificate(keys().sm2.get(), key_of("1.2.156.10197.1.301", compressed)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("证书 SM2 公钥点无效: ")) << refused.error().display();

    // Flipping Y's lowest bit keeps the length and the 04 prefix, so only the curve equation can
    // refuse it.
    point[64] ^= 1;
    auto off = certificate_sm2_public_key(certificate(keys().sm2.get(), key_of("1.2.156.10197.1.301", point)));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().display(), "证书 SM2 公钥点无效: point not on curve");
}

TEST(CertificateKeys, SpkiIsTheCertificatesOwnBytes) {
    // certificate_spki does not look at the algorithm, so P-256 and RSA keys come back too.
    for (EVP_PKEY* key : {keys().sm2.get(), keys().p256.get(), keys().rsa.get()}) {
        auto spki = certificate_spki(certificate(key));
        ASSERT_TRUE(spki) << spki.error().display();
        EXPECT_EQ(*spki, spki_of(key));
    }
}

TEST(CertificateKeys, PemTextIsNotDer) {
    const auto der = certificate(keys().sm2.get());
    // d2i_X509 advances the pointer it is given, hence a separate one.
    const unsigned char* at = der.data();
    X509Ptr x(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), x.get());
    char* text = nullptr;
    // The text still belongs to the BIO, so it is copied while `bio` is alive.
    const long size = BIO_get_mem_data(bio.get(), &text);
    const codec::Bytes pem(text, text + size);
    EXPECT_TRUE(certificate_spki(pem).error().display().starts_with("X.509 证书解析失败: "));
    EXPECT_TRUE(certificate_sm2_public_key(pem).error().display().starts_with("X.509 证书解析失败: "));
    EXPECT_EQ(fmt::format("{}", envelope_decode_error("x")), "SM2 信封 ASN.1 解析失败: x");
}

}  // namespace
