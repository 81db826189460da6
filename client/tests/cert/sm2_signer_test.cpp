#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "cert/key_text.hpp"
#include "cert/sm2_signer.hpp"
#include "cert_test_support.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "client_crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "sm2_peers.hpp"

using namespace talv::cert;
using namespace talv::cert::test;
using ::crypto::BigInt;

namespace {

const std::string kMessage = "message to sign";

// OpenSSL's SM2 verification with the default distinguishing ID.
bool openssl_verifies(const std::string& public_pem, codec::ByteView message, codec::ByteView der) {
    auto key = openssl_public_key(public_pem);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key.get()) != 1) return false;
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    return EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

std::string sec1_base64(const std::string& private_pem) {
    auto key = decode_sm2_private_key_pem(private_pem);
    auto der = talv::crypto::sm2_keypair_to_sec1_der(*key);
    return codec::base64_encode(*der);
}

}  // namespace

TEST(SoftSigner, PemAndSec1KeysSignWhatOpenSslVerifies) {
    const auto pair = *generate_keypair_pem("sm2");
    const auto msg = bytes_of(kMessage);
    for (const auto& key_text : {"\r\n\n" + pair.private_key + "\n ", sec1_base64(pair.private_key)}) {
        auto text = sign_sm2_base64(msg, key_text, std::nullopt);
        ASSERT_TRUE(text) << text.error();
        auto der = *codec::base64_decode(*text);
        EXPECT_TRUE(openssl_verifies(pair.public_key, msg, der));
        EXPECT_EQ(verify_sm2_signature_with_pem(msg, der, pair.public_key), true);
    }
    // Random nonces: two signatures of one message differ and both verify.
    auto a = *sign_sm2_base64(msg, pair.private_key, std::nullopt);
    auto b = *sign_sm2_base64(msg, pair.private_key, std::nullopt);
    EXPECT_NE(a, b);
    // A user ID changes Z: OpenSSL with the default ID no longer agrees.
    auto with_id = *sign_sm2_with_private_key(pair.private_key, std::string{"alice"}, msg);
    EXPECT_FALSE(openssl_verifies(pair.public_key, msg, *encode_sm2_signature_der(with_id)));
}

TEST(SoftSigner, KeyErrors) {
    const auto pair = *generate_keypair_pem("sm2");
    auto damaged = pair.private_key;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    damaged.insert(35, "!");
    const codec::Bytes scalar(32, 0x11);
    struct Case {
        const char* what;
        std::string key;
    };
    const Case cases[] = {{"damaged PEM", damaged}, {"bare scalar", codec::base64_encode(scalar)}, {"empty", ""}};
    for (const auto& c : cases) {
        auto sig = sign_sm2_with_private_key(c.key, std::nullopt, bytes_of(kMessage));
        ASSERT_FALSE(sig) << c.what;
        EXPECT_EQ(sig.error().kind, SignerError::Kind::Key) << c.what;
        EXPECT_TRUE(sig.error().display().starts_with("私钥解析失败: ")) << sig.error().display();
        EXPECT_EQ(sig.error().display().find("PEM"), std::string::npos) << sig.error().display();
    }
}

TEST(SignatureRecord, DerEncoding) {
    const auto top = BigInt::from_bytes(codec::Bytes(32, 0x80));
    const auto low = BigInt::from_bytes(codec::Bytes(32, 0x01));
    auto der = *encode_sm2_signature_der({top, low});
    EXPECT_EQ(der.size(), 2u + 35 + 34);
    EXPECT_EQ(codec::hex_encode(codec::ByteView(der).first(5)), "3045022100");
    EXPECT_EQ(der[2 + 35], 0x02);
    EXPECT_EQ(der[2 + 35 + 1], 0x20);
    const auto small = BigInt::from_bytes(hex("0000000000000000000000000000000000000000000000000000000000000101"));
    EXPECT_EQ(*encode_sm2_signature_der({small, BigInt::from_u64(0)}), hex("30070202010102010" "0"));
}

TEST(SignatureRecord, DerDecoding) {
    struct Case {
        const char* der;
        const char* error_context;  // empty: decodes to r = s = 1
    };
    const Case cases[] = {
        {"3006020101020101", ""},
        {"3006020101020101FFFF", ""},           // bytes after the SEQUENCE are not examined
        {"30050200020101", "Signature.r"},
        {"30050201010200", "Signature.s"},
        {"3003020101", "Signature.s"},
        {"3106020101020101", "SEQUENCE"},
        {"300702020001020101", "Signature.r"},  // a redundant leading 00
        {"30070201010202FF80", "Signature.s"},  // a redundant leading FF
    };
    for (const auto& c : cases) {
        auto sig = decode_sm2_signature_der(hex(c.der));
        if (std::string_view(c.error_context).empty()) {
            ASSERT_TRUE(sig) << c.der << ": " << sig.error().description();
            EXPECT_EQ(sig->r, BigInt::from_u64(1));
            EXPECT_EQ(sig->s, BigInt::from_u64(1));
        } else {
            ASSERT_FALSE(sig) << c.der;
            EXPECT_NE(sig.error().description().find(c.error_context), std::string::npos)
                << c.der << ": " << sig.error().description();
        }
    }
    // Content after the last field inside the SEQUENCE is refused; so is a cut encoding.
    EXPECT_EQ(decode_sm2_signature_der(hex("300702010102010100")).error().kind, codec::ErrorKind::TrailingData);
    EXPECT_EQ(decode_sm2_signature_der(hex("30")).error().kind, codec::ErrorKind::Truncated);
    auto negative = decode_sm2_signature_der(hex("3006020180020101"));
    ASSERT_TRUE(negative);
    EXPECT_TRUE(negative->r.is_negative());
    // The leading 00 that a set top bit needs is no redundancy: a 33-byte r reads.
    auto wide = decode_sm2_signature_der(hex("3026022100" + std::string(64, 'F') + "020101"));
    ASSERT_TRUE(wide) << wide.error().description();
    EXPECT_EQ(wide->r, BigInt::from_bytes(codec::Bytes(32, 0xFF)));
}

// The DER road of verification refuses, as OpenSSL does, what a careless reader lets through.
TEST(SoftSigner, DerRouteRefusesWhatOpenSslRefuses) {
    const auto pair = *generate_keypair_pem("sm2");
    const auto key = *decode_sm2_private_key_pem(pair.private_key);
    const auto pub = *decode_sm2_public_key_pem(pair.public_key);
    const auto msg = bytes_of(kMessage);
    const auto z = *talv::crypto::sm2_compute_za(bytes_of("1234567812345678"), pub);
    const auto e = ::crypto::sm3_digest(talv::crypto::sm2_concat_za_message(z, msg));
    // ours, drawn until r and s each need no leading 00 (so one can be added)
    codec::Bytes good;
    sm2_peers::SignatureValues v;
    do {
        auto sig = *talv::crypto::sm2_sign(key, std::nullopt, msg);
        v = {codec::Bytes(sig.r.begin(), sig.r.end()), codec::Bytes(sig.s.begin(), sig.s.end())};
    } while ((v.r[0] & 0x80) || (v.s[0] & 0x80) || v.r[0] == 0 || v.s[0] == 0);
    auto with_prefix = [](codec::Bytes content, std::uint8_t prefix) {
        content.insert(content.begin(), prefix);
        return content;
    };
    const auto infinity = sm2_peers::sum_at_infinity(talv::crypto::sm2_scalar_to_bytes(key.d), e);
    codec::Bytes negative_s = v.s;
    negative_s[0] |= 0x80;  // with FF before it, a redundant sign byte
    struct Case {
        const char* name;
        codec::Bytes der;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"as made", sm2_peers::der_signature(v.r, v.s), std::nullopt},
        {"r with a redundant leading 00", sm2_peers::der_signature(with_prefix(v.r, 0x00), v.s), "签名解析失败"},
        {"s with a redundant leading FF", sm2_peers::der_signature(v.r, with_prefix(negative_s, 0xFF)), "签名解析失败"},
        {"s·G + t·P at infinity",
         sm2_peers::der_signature(sm2_peers::integer_content(infinity.r), sm2_peers::integer_content(infinity.s)),
         "签名验证失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = verify_sm2_signature_der(msg, c.der, pub);
        EXPECT_EQ(openssl_verifies(pair.public_key, msg, c.der), !c.error);
        if (c.error) {
            ASSERT_FALSE(ours);
            EXPECT_EQ(ours.error(), *c.error);
        } else {
            EXPECT_EQ(ours, true);
        }
    }
    // Under the point at infinity as public key, t·P vanishes: a forgery needs no private key.
    const talv::crypto::Sm2PublicKey at_infinity{talv::crypto::sm2_point_infinity()};
    const auto zi = *talv::crypto::sm2_compute_za(bytes_of("1234567812345678"), at_infinity);
    const auto forged = sm2_peers::forged_under_infinity(::crypto::sm3_digest(talv::crypto::sm2_concat_za_message(zi, msg)));
    const auto forged_der =
        sm2_peers::der_signature(sm2_peers::integer_content(forged.r), sm2_peers::integer_content(forged.s));
    auto under_infinity = verify_sm2_signature_der(msg, forged_der, at_infinity);
    ASSERT_FALSE(under_infinity);
    EXPECT_EQ(under_infinity.error(), "签名验证失败");
}

TEST(CipherRecord, RoundTripAndFieldErrors) {
    Cipher cipher{BigInt::from_bytes(codec::Bytes(32, 0xF0)).to_twos_complement(), {0x07}, codec::Bytes(32, 0xAB),
                  codec::Bytes{1, 2, 3}};
    auto der = *encode_sm2_cipher_der(cipher);
    auto back = *decode_sm2_cipher_der(der);
    EXPECT_EQ(back.x, cipher.x);
    EXPECT_EQ(back.y, cipher.y);
    EXPECT_EQ(back.c3, cipher.c3);
    EXPECT_EQ(back.c2, cipher.c2);
    auto bad = decode_sm2_cipher_der(hex("300902010102010104000500"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().description().find("Cipher.c2"), std::string::npos) << bad.error().description();
}

TEST(SoftSigner, VerificationFailuresAreErrorsNeverFalse) {
    const auto pair = *generate_keypair_pem("sm2");
    auto pub = *decode_sm2_public_key_pem(pair.public_key);
    const auto msg = bytes_of(kMessage);
    auto sig = *sign_sm2_with_private_key(pair.private_key, std::nullopt, msg);
    auto der = *encode_sm2_signature_der(sig);
    EXPECT_EQ(verify_sm2_signature_der(msg, der, pub), true);
    EXPECT_EQ(verify_sm2_signature_der(bytes_of("message to sigN"), der, pub).error(), "签名验证失败");
    EXPECT_EQ(verify_sm2_signature_der(msg, hex("3003020101"), pub).error(), "签名解析失败");
    // r negated: its magnitude would verify, the sign must not be ignored.
    const auto negated = BigInt::from_u64(0) - sig.r;
    EXPECT_EQ(verify_sm2_signature_der(msg, *encode_sm2_signature_der({negated, sig.s}), pub).error(), "签名验证失败");
    EXPECT_TRUE(verify_sm2_signature_with_pem(msg, der, "junk").error().starts_with("公钥解析失败: "));
}

TEST(SoftSigner, PrivateKeyMatchesCertificate) {
    const auto key = fixture("sm2_key.pem");
    const auto cert = fixture("sm2_utf8.pem");
    EXPECT_EQ(check_private_key_matches_cert(key, cert), true);
    EXPECT_EQ(check_private_key_matches_cert(generate_keypair_pem("sm2")->private_key, cert).error(), "签名验证失败");
    auto rsa = check_private_key_matches_cert(key, fixture("rsa_bmp.pem"));
    ASSERT_FALSE(rsa);
    EXPECT_TRUE(rsa.error().starts_with("从 X.509 证书提取公钥失败: ")) << rsa.error();
    // The certificate verifies signatures made with its own key, given as Base64 too.
    const auto msg = bytes_of(kMessage);
    auto der = *encode_sm2_signature_der(*sign_sm2_with_private_key(key, std::nullopt, msg));
    EXPECT_EQ(verify_sm2_signature_with_cert(msg, der, codec::base64_encode(*codec::pem_decode_expect(cert, "CERTIFICATE"))), true);
}
