#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "cert/key_text.hpp"
#include "cert_test_support.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"

using namespace talv::cert;
using namespace talv::cert::test;

namespace {

// PEM as these texts are written: CR LF after every line, Base64 lines of at most 64 characters.
void expect_crlf_pem(const std::string& text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----\r\n";
    const std::string end = "-----END " + std::string(label) + "-----\r\n";
    ASSERT_TRUE(text.starts_with(begin)) << text;
    ASSERT_TRUE(text.ends_with(end)) << text;
    std::size_t pos = begin.size();
    while (pos < text.size() - end.size()) {
        const auto eol = text.find("\r\n", pos);
        ASSERT_NE(eol, std::string::npos);
        EXPECT_LE(eol - pos, 64u);
        EXPECT_EQ(text.substr(pos, eol - pos).find('\n'), std::string::npos);
        pos = eol + 2;
    }
}

std::string cert_base64(const std::string& pem) {
    return codec::base64_encode(*codec::pem_decode_expect(pem, "CERTIFICATE"));
}

}  // namespace

TEST(KeyText, GeneratesSm2AndRsaPairsOpenSslReads) {
    for (auto algorithm : {"sm2", "rsa"}) {
        auto pair = generate_keypair_pem(algorithm);
        ASSERT_TRUE(pair) << pair.error();
        expect_crlf_pem(pair->public_key, "PUBLIC KEY");
        expect_crlf_pem(pair->private_key, "PRIVATE KEY");
        auto pub = openssl_public_key(pair->public_key);
        auto priv = openssl_private_key(pair->private_key);
        ASSERT_TRUE(pub && priv) << algorithm;
        EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1) << algorithm;
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), std::string_view(algorithm) == "rsa" ? 2048 : 256);
    }
    auto pair = *generate_keypair_pem("sm2");
    auto pub = decode_sm2_public_key_pem(pair.public_key);
    auto priv = decode_sm2_private_key_pem(pair.private_key);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(*talv::crypto::sm2_public_key_to_spki_der(priv->public_key), *talv::crypto::sm2_public_key_to_spki_der(*pub));
    EXPECT_EQ(*encode_sm2_public_key_pem(*pub, codec::LineEnding::CrLf), pair.public_key);
}

TEST(KeyText, AlgorithmNamesAreExact) {
    for (auto name : {"SM2", " sm2", "ecc", "RSA", ""}) {
        EXPECT_EQ(generate_keypair_pem(name).error(), "不支持的算法") << name;
    }
}

TEST(KeyText, ReaderErrors) {
    const auto pair = *generate_keypair_pem("sm2");
    const auto cert = fixture("sm2_utf8.pem");
    const auto spki = *codec::pem_decode_expect(pair.public_key, "PUBLIC KEY");
    const codec::Bytes point(spki.end() - 65, spki.end());
    auto csr_block = *codec::pem_encode("CERTIFICATE REQUEST", *codec::pem_decode_expect(cert, "CERTIFICATE"));

    // The label is refused before any DER is read.
    auto wrong = decode_sm2_public_key_pem(pair.private_key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, codec::ErrorKind::PemUnexpectedLabel);

    struct Case {
        const char* what;
        tl::expected<Sm2PublicKey, std::string> result;
        std::string error;  // whole text, or prefix when it ends in ": "
    };
    const Case cases[] = {
        {"request block", public_key_from_cert_pem(csr_block), "期望 CERTIFICATE 类型，但找到: CERTIFICATE REQUEST"},
        {"bare point", decode_sm2_public_key_base64(codec::base64_encode(point)), "DER 公钥解析失败: "},
        {"inner line break", decode_sm2_public_key_base64("MFkw\nEwYH"), "Base64 解码失败: "},
        {"certificate base64 line break", public_key_from_cert_base64(cert_base64(cert).insert(8, "\n")), "Base64 解码失败: "},
        {"not PEM", public_key_from_cert_pem("BEGIN CERTIFICATE"), "PEM 解码失败: "},
        {"private as public", read_public_key_pem(pair.private_key), "解析公钥PEM失败: "},
        {"garbled DER", public_key_from_cert_der(hex("300100")), "X.509 证书 DER 解析失败: "},
        {"trimmed public PEM", public_key_from_pem(" \n" + pair.public_key + "\t"), ""},
        {"certificate PEM", public_key_from_cert_pem("\n\n" + cert), ""},
        {"certificate base64", public_key_from_cert_base64(cert_base64(cert) + "\r\n"), ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_TRUE(c.result) << c.what << ": " << c.result.error();
            continue;
        }
        ASSERT_FALSE(c.result) << c.what;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(c.result.error().starts_with(c.error)) << c.what << ": " << c.result.error();
        } else {
            EXPECT_EQ(c.result.error(), c.error) << c.what;
        }
    }
    EXPECT_TRUE(read_private_key_pem(pair.public_key).error().starts_with("解析私钥PEM失败: "));
}

TEST(KeyText, ParseCertInput) {
    const auto cert = fixture("sm2_utf8.pem");
    EXPECT_EQ(*parse_cert_input("\n\n\n" + cert), cert_base64(cert));
    const auto pair = *generate_keypair_pem("sm2");
    EXPECT_EQ(*parse_cert_input(pair.public_key), codec::base64_encode(*codec::pem_decode_expect(pair.public_key, "PUBLIC KEY")));
    auto plain = parse_cert_input(cert_base64(cert));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("PEM 解析失败: ")) << plain.error();
}
