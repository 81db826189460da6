// RSA key texts and signatures: PEM layout, Base64 form, OpenSSL as the verifier and as the source
// of keys, and each error text. One generated key serves the whole binary (generation is slow
// under the sanitiser build).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"
#include "client_crypto/sm2/p256_ecc.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;

const RsaKeyTexts& shared_key() {
    static const RsaKeyTexts key = [] {
        auto k = rsa_generate_keypair();
        EXPECT_TRUE(k) << k.error();
        return *k;
    }();
    return key;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string pem_of(EVP_PKEY* key, bool private_key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (private_key) {
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PUBKEY(bio.get(), key);
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

ctest::Pkey read_public(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return ctest::Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool openssl_verifies(EVP_PKEY* key, std::span<const std::uint8_t> data, const Bytes& sig) {
    ctest::MdCtx md(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

TEST(Rsa, GeneratedKeyTexts) {
    const RsaKeyTexts& key = shared_key();
    EXPECT_EQ(key.private_pem.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_EQ(key.public_pem.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);
    for (const std::string* text : {&key.private_pem, &key.public_pem}) {
        ASSERT_GE(text->size(), 2u);
        EXPECT_EQ(text->substr(text->size() - 2), "\r\n");
        std::size_t start = 0, longest = 0;
        while (start < text->size()) {
            const std::size_t end = text->find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ((*text)[end - 1], '\r');
            longest = std::max(longest, end - 1 - start);
            start = end + 1;
        }
        EXPECT_EQ(longest, 64u);
    }
    ctest::Pkey pub = read_public(key.public_pem);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST(Rsa, SignaturesVerifyHereAndInOpenSsl) {
    const RsaKeyTexts& key = shared_key();
    const auto data = bytes_of("data to sign");
    auto sig = rsa_sign_sha256(data, key.private_pem);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->size(), 344u);
    EXPECT_EQ(sig->substr(342), "==");
    EXPECT_EQ(*rsa_sign_sha256(data, key.private_pem), *sig);  // deterministic
    EXPECT_EQ(*rsa_sign_sha256(data, "\n\n  " + key.private_pem + " \t\u3000\n"), *sig);
    EXPECT_TRUE(*rsa_verify_sha256(data, *sig, key.public_pem));
    EXPECT_FALSE(*rsa_verify_sha256(bytes_of("data to sigm"), *sig, key.public_pem));

    ctest::Pkey pub = read_public(key.public_pem);
    EXPECT_TRUE(openssl_verifies(pub.get(), data, *codec::base64_decode(*sig)));

    // a key made and written by OpenSSL (LF line ends) signs exactly as OpenSSL does
    ctest::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    ctest::Pkey theirs(raw);
    auto their_sig = rsa_sign_sha256(data, pem_of(theirs.get(), true));
    ASSERT_TRUE(their_sig) << their_sig.error();
    EXPECT_TRUE(openssl_verifies(theirs.get(), data, *codec::base64_decode(*their_sig)));
    EXPECT_TRUE(*rsa_verify_sha256(data, *their_sig, pem_of(theirs.get(), false)));
}

// A 256-bit RSA key, too small for a SHA-256 DigestInfo, as PKCS#8 PEM.
std::string tiny_key_pem() {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), &BN_free), q(BN_new(), &BN_free), n(BN_new(), &BN_free),
        d(BN_new(), &BN_free), phi(BN_new(), &BN_free), e(BN_new(), &BN_free), p1(BN_new(), &BN_free),
        q1(BN_new(), &BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn_ctx(BN_CTX_new(), &BN_CTX_free);
    BN_set_word(e.get(), 65537);
    do {
        BN_generate_prime_ex(p.get(), 128, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q.get(), 128, 0, nullptr, nullptr, nullptr);
        BN_sub(p1.get(), p.get(), BN_value_one());
        BN_sub(q1.get(), q.get(), BN_value_one());
        BN_mul(phi.get(), p1.get(), q1.get(), bn_ctx.get());
    } while (!BN_mod_inverse(d.get(), e.get(), phi.get(), bn_ctx.get()));
    BN_mul(n.get(), p.get(), q.get(), bn_ctx.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> dp(BN_new(), &BN_free), dq(BN_new(), &BN_free),
        qinv(BN_new(), &BN_free);
    BN_mod(dp.get(), d.get(), p1.get(), bn_ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), bn_ctx.get());
    BN_mod_inverse(qinv.get(), q.get(), p.get(), bn_ctx.get());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    ctest::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    ctest::Pkey key(raw);
    return pem_of(key.get(), true);
}

// A "PUBLIC KEY" text read for a certificate request: written again as the DER OpenSSL gives the key,
// or the step that failed with its cause.
TEST(Rsa, PublicKeyPemToSubjectPublicKeyInfo) {
    const RsaKeyTexts& key = shared_key();
    const auto spki = rsa_public_key_pem_to_spki_der(key.public_pem);
    ASSERT_TRUE(spki) << spki.error().text;
    const auto theirs = read_public(key.public_pem);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(theirs.get(), &der);
    ASSERT_GT(len, 0);
    EXPECT_EQ(*spki, Bytes(der, der + len));
    OPENSSL_free(der);

    auto sm2 = sm2_generate_keypair();
    ASSERT_TRUE(sm2);
    const std::string sm2_pem = *codec::pem_encode("PUBLIC KEY", *sm2_public_key_to_spki_der(sm2->public_key));
    const std::string not_a_key = *codec::pem_encode("PUBLIC KEY", Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    struct Case {
        const char* name;
        std::string pem;
        std::string text;  // empty: OpenSSL's own
    };
    const Case cases[] = {
        {"an SM2 key", sm2_pem, "not an RSA public key"},
        {"no public key inside", not_a_key, ""},
        {"no PEM", "hello", codec::pem_decode_expect("hello", "PUBLIC KEY").error().description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = rsa_public_key_pem_to_spki_der(c.pem);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().step, RsaSpkiError::Step::Parse);
        if (c.text.empty()) {
            EXPECT_NE(refused.error().text.find("error:"), std::string::npos) << refused.error().text;
        } else {
            EXPECT_EQ(refused.error().text, c.text);
        }
    }
}

TEST(Rsa, ErrorTexts) {
    const RsaKeyTexts& key = shared_key();
    const auto data = bytes_of("x");
    auto sm2 = sm2_generate_keypair();
    ASSERT_TRUE(sm2);
    const std::string sm2_pem = *codec::pem_encode("PRIVATE KEY", *sm2_private_key_to_pkcs8_der(sm2->private_key));
    // the same key bytes under the PKCS#1 label
    std::string pkcs1 = key.private_pem;
    pkcs1.replace(pkcs1.find("BEGIN PRIVATE"), 13, "BEGIN RSA PRIVATE");
    pkcs1.replace(pkcs1.find("END PRIVATE"), 11, "END RSA PRIVATE");
    struct SignCase {
        const char* name;
        std::string pem;
        std::string prefix;
    };
    const SignCase sign_cases[] = {
        {"PKCS#1 label", pkcs1, "解析 RSA 私钥 PEM 失败: "},
        {"public key", key.public_pem, "解析 RSA 私钥 PEM 失败: "},
        {"SM2 key", sm2_pem, "解析 RSA 私钥 PEM 失败: "},
        {"no PEM", "hello", "解析 RSA 私钥 PEM 失败: "},
        {"key too small", tiny_key_pem(), "RSA 签名失败: "},
    };
    for (const auto& c : sign_cases) {
        SCOPED_TRACE(c.name);
        auto r = rsa_sign_sha256(data, c.pem);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), c.prefix.size());
    }

    const std::string sig = *rsa_sign_sha256(data, key.private_pem);
    struct VerifyCase {
        const char* name;
        std::string sig;
        std::string pem;
        std::string prefix;
    };
    const VerifyCase verify_cases[] = {
        {"private key as public", sig, key.private_pem, "解析 RSA 公钥 PEM 失败: "},
        {"outside the alphabet", "*" + sig.substr(1), key.public_pem, "签名 base64 解码失败: "},
        {"padding missing", sig.substr(0, 342), key.public_pem, "签名 base64 解码失败: "},
        {"not trimmed", " " + sig, key.public_pem, "签名 base64 解码失败: "},
    };
    for (const auto& c : verify_cases) {
        SCOPED_TRACE(c.name);
        auto r = rsa_verify_sha256(data, c.sig, c.pem);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
    EXPECT_FALSE(*rsa_verify_sha256(data, codec::base64_encode(Bytes(10, 1)), key.public_pem));
}

}  // namespace
