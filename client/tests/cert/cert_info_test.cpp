/*
 * Compares the summary made from a certificate with fixed values and with what OpenSSL computes
 * from the same file. One SM2 and one RSA fixture cover the two key kinds, different string types
 * in the subject and the two sources of the extension text. The remaining tests feed the same
 * certificate in as PEM, bare base64 and DER, check that the readers agree on the record and on
 * error texts, and check the readers that return only the public key.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cert/cert_info.hpp"
#include "cert_test_support.hpp"
#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "codec/pem.hpp"

using namespace talv::cert;
using namespace talv::cert::test;

namespace {

// Removes the PEM armour and encodes the DER again, giving the bare base64 form of the same
// certificate.
std::string base64_of(const std::string& pem) {
    return codec::base64_encode(*codec::pem_decode_expect(pem, "CERTIFICATE"));
}

// The fingerprint and key forms, as OpenSSL computes them.
void expect_matches_openssl(const CertInfo& info, const std::string& pem) {
    auto x509 = openssl_cert(pem);
    ASSERT_TRUE(x509);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(X509_digest(x509.get(), EVP_sm3(), md, &md_len), 1);
    // md_len is the digest's real length; the buffer is sized for the longest digest OpenSSL has.
    EXPECT_EQ(info.fingerprint.sm3, codec::hex_encode_separated({md, md_len}, ':'));
    // With a null pointer, i2d allocates the output itself and leaves it to the caller to free
    // with OPENSSL_free.
    unsigned char* buf = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), &buf);
    const codec::Bytes spki(buf, buf + len);
    OPENSSL_free(buf);
    EXPECT_EQ(info.public_key.der_hex, codec::hex_encode(spki, codec::HexCase::Upper));
    EXPECT_EQ(info.public_key.pem, *codec::pem_encode("PUBLIC KEY", spki));
    // An SM3 digest has 32 bytes, which take 43 base64 characters without padding; with the
    // trailing "=" it would be 44.
    EXPECT_EQ(info.public_key.sm3_base64.size(), 43u);
    // Has to be null again: i2d would otherwise write through the old pointer, whose memory was
    // freed above.
    buf = nullptr;
    const int cert_len = i2d_X509(x509.get(), &buf);
    EXPECT_EQ(info.raw.der_hex, codec::hex_encode({buf, static_cast<std::size_t>(cert_len)}, codec::HexCase::Upper));
    OPENSSL_free(buf);
}

}  // namespace

TEST(CertInfo, Sm2CertificateWithUtf8Subject) {
    const auto pem = fixture("sm2_utf8.pem");
    auto info = load_cert_info(pem);
    ASSERT_TRUE(info) << info.error();
    const CertDnInfo dn{"张三", "测试单位", "研发部", "海淀", "北京", "CN", "zhangsan@example.com"};
    EXPECT_EQ(info->subject, dn);
    // Subject and issuer carry the same name in this fixture, so one expected value serves both.
    EXPECT_EQ(info->issuer, dn);
    // The dump is compared as text, so the order of the keys is fixed too, and it is not
    // alphabetical.
    EXPECT_EQ(cert_dn_info_to_json(dn).dump(),
              R"({"commonName":"张三","organization":"测试单位","organizationUnit":"研发部","locality":"海淀",)"
              R"("state":"北京","country":"CN","emailAddress":"zhangsan@example.com"})");
    EXPECT_EQ(info->validity.not_before, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(info->validity.not_before_local, "2024-01-01 08:00:00");
    EXPECT_EQ(info->validity.not_after, "2034-12-31T23:59:59.000Z");
    // Local times are eight hours ahead of UTC, which carries the last second of 2034 into the
    // morning of 2035-01-01.
    EXPECT_EQ(info->validity.not_after_local, "2035-01-01 07:59:59");
    // The eleven years 2024 to 2034 have 11 * 365 + 3 leap days = 4018 days. The span is one
    // second short of that, so cutting off the fraction would give 4017.
    EXPECT_EQ(info->validity.days, 4018);
    EXPECT_TRUE(info->validity.is_valid);
    // The serial is 255. DER puts 00 before FF, since a leading bit of 1 would make the integer
    // negative, and the text keeps that octet.
    EXPECT_EQ(info->serial_number, "00FF");
    EXPECT_EQ(info->signature_algorithm, "1.2.156.10197.1.501");
    EXPECT_EQ(info->algorithm, "SM2");
    EXPECT_EQ(info->key_size, 256u);
    EXPECT_EQ(info->public_key.algorithm, "SM2");
    const auto& params = info->public_key.params;
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params.begin().key(), "curve");
    EXPECT_EQ(params["curve"], "SM2");
    EXPECT_EQ(params["x"].get<std::string>().size(), 64u);
    // In the key's DER 27 bytes come before the coordinates: 23 up to the end of the algorithm,
    // then 03 42, 00 and the 04 that marks an uncompressed point. That is 54 hex digits, followed
    // by 128 for x and y. Decoding and encoding again brings the params to upper case, so their
    // own case does not matter.
    EXPECT_EQ(info->public_key.der_hex.substr(54, 128),
              codec::hex_encode(*codec::hex_decode(params["x"].get<std::string>() + params["y"].get<std::string>()),
                                codec::HexCase::Upper));
    // UTF8String "ID-..." is 0C 14 ...: the length octet 0x14 is not printable and drops out.
    EXPECT_EQ(info->extension_text, "ID-110101199001011234");
    EXPECT_FALSE(info->extension_from_second_oid);
    EXPECT_EQ(info->raw.pem, std::string(pem.substr(0, pem.size() - 1)));  // trimmed of its last line break
    expect_matches_openssl(*info, pem);
}

TEST(CertInfo, RsaCertificateWithBmpSubject) {
    const auto pem = fixture("rsa_bmp.pem");
    auto info = load_cert_info(pem);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->subject.common_name, "李四二");  // the later of two CN attributes
    EXPECT_EQ(info->subject.organization, "Test Org");
    EXPECT_EQ(info->subject.country, "CN");
    // An attribute the subject does not have gives an empty string, not an error.
    EXPECT_EQ(info->subject.state, "");
    EXPECT_EQ(info->subject.email_address, "");
    EXPECT_EQ(info->serial_number, "7F");
    EXPECT_EQ(info->signature_algorithm, "1.2.840.113549.1.1.11");
    EXPECT_EQ(info->algorithm, "RSA");
    EXPECT_EQ(info->key_size, 2048u);
    // For RSA the params are an empty JSON object rather than null, so they are written as {}.
    EXPECT_TRUE(info->public_key.params.is_object());
    EXPECT_TRUE(info->public_key.params.empty());
    // A 65-character PrintableString: its length octet 0x41 is the letter A.
    EXPECT_EQ(info->extension_text, std::string(66, 'A'));
    EXPECT_TRUE(info->extension_from_second_oid);
    expect_matches_openssl(*info, pem);
}

TEST(CertInfo, PemAndBase64GiveTheSameRecord) {
    const auto pem = fixture("sm2_utf8.pem");
    // Blanks and line breaks before the PEM text, or around the base64, must not change how the
    // input is recognised.
    auto from_pem = load_cert_info("\r\n\n  " + pem);
    auto from_base64 = load_cert_info(" " + base64_of(pem) + "\n");
    ASSERT_TRUE(from_pem && from_base64);
    EXPECT_FALSE(from_pem->raw.pem.empty());
    EXPECT_TRUE(from_base64->raw.pem.empty());
    // The PEM text is kept only when the input was PEM. It is the one field in which the records
    // may differ, so it is cleared before they are compared whole.
    from_pem->raw.pem.clear();
    EXPECT_EQ(*from_pem, *from_base64);
    EXPECT_EQ(*load_cert_info_der(*parse_certificate_text(pem)), *from_base64);
}

TEST(CertInfo, TextErrors) {
    const auto pem = fixture("sm2_utf8.pem");
    const auto b64 = base64_of(pem);
    // Wraps the good certificate data in another label, so a refusal can only come from the label.
    auto relabel = [&](std::string_view to) {
        std::string text = "-----BEGIN " + std::string(to) + "-----\n" + b64 + "\n-----END " + std::string(to) + "-----\n";
        return text;
    };
    // "X509 CERTIFICATE" lacks "BEGIN CERTIFICATE": only the PEM reader itself sees its label.
    EXPECT_EQ(load_cert_info_pem(relabel("X509 CERTIFICATE")).error(), "期望 CERTIFICATE 类型，但找到: X509 CERTIFICATE");
    struct Case {
        std::string text;
        std::string error;  // the whole text, or its prefix when it ends in ": "
    };
    // Each row stops at a different stage: the label, the base64 (a line break inside bare base64
    // is refused), the PEM frame without its END line, and the DER. 3003020101 is well-formed DER,
    // a sequence holding the integer 1, but not a certificate.
    const Case cases[] = {
        {relabel("CERTIFICATE REQUEST"), "期望 CERTIFICATE 类型，但找到: CERTIFICATE REQUEST"},
        {b64.substr(0, 64) + "\n" + b64.substr(64), "Base64 解码失败: "},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n", "PEM 解码失败: "},
        {codec::base64_encode(hex("3003020101")), "X.509 证书 DER 解析失败: "},
    };
    for (const auto& c : cases) {
        auto info = load_cert_info(c.text);
        ASSERT_FALSE(info) << c.error;
        // Only the prefix is compared where a detail follows it; the other texts must match in
        // full.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(info.error().starts_with(c.error)) << info.error();
        } else {
            EXPECT_EQ(info.error(), c.error);
        }
        // The other two readers must fail with the very same text, so callers see one message
        // whichever of them they use.
        EXPECT_EQ(parse_certificate_text(c.text).error(), info.error());
        EXPECT_EQ(extract_cert_public_key(c.text).error(), info.error());
    }
}

TEST(CertInfo, PublicKeyReaders) {
    const auto sm2 = fixture("sm2_utf8.pem");
    auto spki = extract_cert_public_key(sm2);
    ASSERT_TRUE(spki);
    auto info = load_cert_info(sm2);
    EXPECT_EQ(codec::hex_encode(*spki, codec::HexCase::Upper), info->public_key.der_hex);
    // Goes in as bare base64, while the expected PEM came from the PEM input: this reader takes
    // both forms as well.
    auto key_pem = read_certificate_public_key_pem(base64_of(sm2));
    ASSERT_TRUE(key_pem) << key_pem.error();
    EXPECT_EQ(*key_pem, info->public_key.pem);
    // This reader refuses an RSA certificate, though extract_cert_public_key and load_cert_info
    // are not limited by this check.
    auto rsa = read_certificate_public_key(fixture("rsa_bmp.pem"));
    ASSERT_FALSE(rsa);
    EXPECT_TRUE(rsa.error().starts_with("从 X.509 证书提取公钥失败: ")) << rsa.error();
}
