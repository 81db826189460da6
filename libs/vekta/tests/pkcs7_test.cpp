// PKCS#7 signed and encrypted data: messages built here read back, certificates made by OpenSSL at
// run time, signers matched by serial number, kinds classified by their algorithms.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "codec/der.hpp"
#include "crypto/sm4.hpp"
#include "vekta/crypto/pkcs7.hpp"

namespace {

using namespace vekta;
using codec::Bytes;
namespace der = codec::der;

// Owns the key and frees it on destruction. It must not be copied, since both copies would free
// the same key.
struct Key {
    EVP_PKEY* key;
    ~Key() { EVP_PKEY_free(key); }
};

// The DER SubjectPublicKeyInfo of the key. Given a null pointer, i2d_PUBKEY allocates the buffer
// itself, so it is copied out and released with OPENSSL_free.
Bytes spki_of(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// A certificate for `subject` with this serial, signed by an RSA key with SHA-256.
Bytes certificate(EVP_PKEY* subject, long serial) {
    // Made on the first call and reused for later certificates. The size is read as a size_t from
    // variadic arguments, so a plain int literal would have the wrong type.
    static Key issuer{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
    X509* x = X509_new();
    // The field counts from zero: 2 means an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // The issuer is given the subject's name, so all certificates made here share one issuer name
    // and differ by serial number and key.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, subject);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(x, issuer.key, EVP_sha256());
    unsigned char* out = nullptr;
    const int len = i2d_X509(x, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    X509_free(x);
    return der;
}

// Keys and certificates are made once for the suite and shared by its tests, which must not change
// them. The keys come first, as the certificates embed their public halves. The serials differ, so
// a signer can be matched to one certificate.
struct Pkcs7 : ::testing::Test {
    static void SetUpTestSuite() {
        sm2 = new Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
        rsa = new Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
        sm2_cert = certificate(sm2->key, 0x1234);
        rsa_cert = certificate(rsa->key, 99);
    }
    inline static Key* sm2 = nullptr;
    inline static Key* rsa = nullptr;
    inline static Bytes sm2_cert, rsa_cert;
};

// The text must be a well-formed OID, as the result is dereferenced unchecked.
der::Oid oid(std::string_view text) { return *der::Oid::from_text(text); }

TEST_F(Pkcs7, BuiltMessagesReadBackWithTheirKind) {
    const Bytes content = {'h', 'i'}, signature = {1, 2, 3};
    struct Case {
        std::uint8_t kind;
        const Bytes* cert;
        std::uint8_t reported;  // the kind read back
        const char* content_type;
    };
    // Kind 0 reads back as 5: it differs from kind 5 in the outer content type, and the reader
    // goes by the signer's algorithms. Kinds 4 and 5 share a content type and are still told
    // apart.
    const std::vector<Case> cases = {
        {0, &sm2_cert, 5, "1.2.840.113549.1.7.2"},     {2, &rsa_cert, 2, "1.2.840.113549.1.7.2"},
        {3, &rsa_cert, 3, "1.2.840.113549.1.7.2"},     {4, &sm2_cert, 4, "1.2.156.10197.6.1.4.2.2"},
        {5, &sm2_cert, 5, "1.2.156.10197.6.1.4.2.2"},
    };
    for (const auto& c : cases) {
        auto message = build_signed_data(c.kind, *c.cert, content, signature);
        ASSERT_TRUE(message) << message.error().display();
        EXPECT_EQ(decode_signed_data_content_info(*message)->content_type.to_text(), c.content_type);
        auto parts = parse_signed_data(*message);
        ASSERT_TRUE(parts) << int(c.kind) << ": " << parts.error().display();
        EXPECT_EQ(parts->kind, c.reported);
        EXPECT_EQ(parts->content, content);
        EXPECT_EQ(parts->signature, signature);
        // Comparing addresses picks the expected form of the key: for SM2 it is the whole
        // SubjectPublicKeyInfo.
        if (c.cert == &sm2_cert) {
            EXPECT_EQ(parts->public_key, spki_of(sm2->key));
        } else {  // the RSAPublicKey inside the bit string
            const Bytes spki = spki_of(rsa->key);
            // The 22 bytes are what precedes the RSAPublicKey for a 1024-bit key: 3 for the outer
            // SEQUENCE header, 15 for the algorithm identifier, 3 for the BIT STRING header and 1
            // for its unused-bits count. So 162 bytes leave 140. Another key size can change the
            // header lengths and with them this number.
            EXPECT_EQ(parts->public_key.size(), spki.size() - 22);
            EXPECT_TRUE(std::equal(parts->public_key.begin(), parts->public_key.end(), spki.end() - parts->public_key.size()));
        }
    }
    // Kind 1 writes RSA with SM3, which no reader recognises: the digest is named.
    auto kind1 = parse_signed_data(*build_signed_data(1, rsa_cert, content, signature));
    EXPECT_EQ(kind1.error().display(), "unsupported signature algorithm: ObjectIdentifier([1, 2, 156, 10197, 1, 401])");
    // 5 is the highest kind, so 6 is refused when building.
    EXPECT_FALSE(build_signed_data(6, rsa_cert, content, signature));
    // An empty SEQUENCE is valid DER but no certificate, so the builder fails while decoding it.
    EXPECT_TRUE(build_signed_data(3, Bytes{0x30, 0x00}, content, signature).error().display().starts_with("Certificate decode error: "));
}

TEST_F(Pkcs7, EmptyContentIsLeftOut) {
    auto message = build_signed_data(4, sm2_cert, {}, Bytes{9});
    ASSERT_TRUE(message);
    // The optional field is absent, not present with zero bytes, and the parser turns that absence
    // back into empty content without an error.
    EXPECT_FALSE(decode_signed_data_content_info(*message)->content.encap_content_info.content);
    EXPECT_EQ(parse_signed_data(*message)->content, Bytes{});
}

TEST_F(Pkcs7, SignersAreTriedInOrder) {
    // The base message has one RSA signer with serial 99 and signature {2}; the variants below are
    // derived from it.
    auto info = *decode_signed_data_content_info(*build_signed_data(3, rsa_cert, Bytes{1}, Bytes{2}));
    auto unknown = info.content.signer_infos.front();
    // This signer matches the certificate but names an algorithm the reader does not support. Its
    // signature {7} differs from {2}, so the result shows which signer was used.
    unknown.signature_algorithm.algorithm = oid("1.2.840.113549.1.1.4");
    unknown.signature = {7};
    auto other_serial = unknown;
    // Here the algorithm is supported again, but serial 5 matches no certificate, so the signer
    // fails for the other reason.
    other_serial.sid.issuer_and_serial->serial_number = {0x05};
    other_serial.signature_algorithm.algorithm = oid("1.2.840.113549.1.1.11");

    // Puts the given signers and certificates into a copy of the message, then encodes and parses
    // it, so info stays unchanged between calls.
    auto with = [&](std::vector<cms::SignerInfo> signers, std::optional<std::vector<Bytes>> certs) {
        auto copy = info;
        copy.content.signer_infos = std::move(signers);
        copy.content.certificates = std::move(certs);
        return parse_signed_data(*encode_signed_data_content_info(copy));
    };
    const auto& good = info.content.signer_infos.front();
    const auto certs = info.content.certificates;
    auto second = with({unknown, good}, certs);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->signature, Bytes{2});
    // All fail: the last signer's error.
    EXPECT_EQ(with({unknown, other_serial}, certs).error().display(), "cert data not found");
    EXPECT_EQ(with({other_serial, unknown}, certs).error().display(),
              "unsupported signature algorithm: ObjectIdentifier([1, 2, 840, 113549, 1, 1, 4])");
    // An absent certificate list, an undecodable certificate and an empty signer list each have
    // their own error.
    EXPECT_EQ(with({good}, std::nullopt).error().display(), "content is empty");
    EXPECT_TRUE(with({good}, std::vector<Bytes>{Bytes{0x30, 0x00}}).error().display().starts_with("cert decode error: "));
    EXPECT_EQ(with({}, certs).error().display(), "pkcs7: Message has no signers");

    // The body is still signed data; the changed outer type alone makes the parser refuse it.
    auto foreign = info;
    foreign.content_type = oid("1.2.840.113549.1.7.1");
    EXPECT_EQ(parse_signed_data(*encode_signed_data_content_info(foreign)).error().display(),
              "pkcs7: cannot parse data: unimplemented content type");
    EXPECT_TRUE(parse_signed_data(Bytes{0x30, 0x00}).error().display().starts_with("pkcs7 decode error: "));
}

TEST_F(Pkcs7, EncryptedData) {
    // A complete DER OCTET STRING of two bytes. The parameters come back as raw DER, and their
    // length is not held to SM4's 16-byte IV here.
    const Bytes iv_param = {0x04, 0x02, 0xAA, 0xBB};
    for (bool gm : {false, true}) {
        auto message = build_encrypted_data(gm, oid("1.2.156.10197.1.104.2"), iv_param, Bytes(32, 5));
        ASSERT_TRUE(message);
        auto info = decode_encrypted_data_info(*message);
        // The flag selects the outer and the inner content type together.
        EXPECT_EQ(info->content_type.to_text(), gm ? "1.2.156.10197.6.1.4.2.5" : "1.2.840.113549.1.7.6");
        EXPECT_EQ(info->content->encrypted_content_info.content_type.to_text(),
                  gm ? "1.2.156.10197.6.1.4.2.1" : "1.2.840.113549.1.7.1");
        auto parts = parse_encrypted_data(*message);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->parameters, iv_param);
        EXPECT_EQ(parts->algorithm.to_text(), "1.2.156.10197.1.104.2");
        EXPECT_EQ(parts->encrypted_content, Bytes(32, 5));
    }
    auto info = *decode_encrypted_data_info(*build_encrypted_data(false, oid("1.2.156.10197.1.104.2"), iv_param, Bytes(16, 1)));
    // Each a copy of the message with one part left out.
    const struct {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*leave_out)(EncryptedDataInfo&);
        const char* error;
    } cases[] = {
        {"the parameters",
         [](EncryptedDataInfo& m) { m.content->encrypted_content_info.content_encryption_algorithm.parameters.reset(); },
         "parameters is empty"},
        {"the encrypted content", [](EncryptedDataInfo& m) { m.content->encrypted_content_info.encrypted_content.reset(); },
         "content is empty"},
        {"the content", [](EncryptedDataInfo& m) { m.content.reset(); }, "content is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one part missing at a time. The encoder accepts the gap; the
        // parser is what reports it.
        auto without = info;
        c.leave_out(without);
        EXPECT_EQ(parse_encrypted_data(*encode_encrypted_data_info(without)).error().display(), c.error);
    }
    EXPECT_EQ(parse_encrypted_data(Bytes{1, 2}).error().display(), "Content Info decode error");
}

TEST(Sm4Iv, OnlySixteenBytes) {
    auto key = *crypto::Sm4Key::create(Bytes(16, 1));
    EXPECT_EQ(sm4_with_iv(key, Bytes(12, 0)).error().display(), "SM4: IV 长度错误");
    auto state = sm4_with_iv(key, Bytes(16, 3));
    ASSERT_TRUE(state);
    // The setter holds to the same length rule as the constructor, here with one byte too many.
    EXPECT_FALSE(sm4_set_iv(*state, Bytes(17, 0)));
    EXPECT_TRUE(sm4_set_iv(*state, Bytes(16, 4)));
    // The first byte went from 3 to 4, so the new IV replaced the old one.
    EXPECT_EQ(state->iv[0], 4);
}

}  // namespace
