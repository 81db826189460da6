// SM2 encryption and its key derivation: the published example, both component orders and C1 forms,
// every refusal of decryption, and ciphertexts exchanged with OpenSSL and Botan.

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>

#include <gtest/gtest.h>

#include "crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;
using ctest::hex;
using ctest::to_hex;

const Bytes kD = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const Bytes kK = hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
const std::string kC1 = "04"
                        "04EBFC718E8D179862043226 8E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                        "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0";
const std::string kC3 = "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766";
const std::string kC2 = "21886CA989CA9C7D58087307CA93092D651EFA";

Sm2PrivateKey example_key() { return *sm2_keypair_from_bytes(kD); }

TEST(Sm2Kdf, BlockRules) {
    const Bytes z = hex("0102030405");
    auto block = [&](std::uint8_t counter) {
        Bytes in = z;
        in.insert(in.end(), {0, 0, 0, counter});
        return ::crypto::sm3_digest(in);
    };
    const auto first = block(1), second = block(2);
    EXPECT_EQ(to_hex(sm2_kdf(z, 0)), to_hex(first));
    EXPECT_EQ(to_hex(sm2_kdf(z, 32)), to_hex(first));
    EXPECT_EQ(to_hex(sm2_kdf(z, 5)), to_hex(first).substr(0, 10));
    EXPECT_EQ(to_hex(sm2_kdf(z, 33)), to_hex(first) + to_hex(second).substr(0, 2));
    EXPECT_EQ(sm2_kdf(z, 1000).size(), 1000u);

    EXPECT_FALSE(xor_bytes(hex("01"), hex("0102")));
    EXPECT_EQ(to_hex(*xor_bytes(hex("0F0F"), hex("F00F"))), "FF00");
}

TEST(Sm2Encrypt, PublishedExample) {
    const Sm2PrivateKey key = example_key();
    const auto message = bytes_of("encryption standard");
    std::vector<std::uint8_t> c;
    {
        ctest::FixedRandom nonce({kK});
        auto out = sm2_encrypt(key.public_key, message, false, true);
        ASSERT_TRUE(out);
        c = *out;
    }
    EXPECT_EQ(to_hex(c), to_hex(hex(kC1 + kC3 + kC2)));
    {
        ctest::FixedRandom nonce({kK});
        EXPECT_EQ(to_hex(*sm2_encrypt(key.public_key, message, false, false)), to_hex(hex(kC1 + kC2 + kC3)));
    }
    auto plain = sm2_decrypt(key, c, false, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "encryption standard");
}

TEST(Sm2Encrypt, FormsRoundTrip) {
    const Sm2PrivateKey key = example_key();
    std::mt19937 rng(21);
    for (bool compressed : {false, true}) {
        const std::size_t c1_len = compressed ? 33 : 65;
        const Bytes message = ctest::random_bytes(rng, 1 + rng() % 100);
        const Bytes k = ctest::random_bytes(rng, 32);
        Bytes by_order[2];
        for (bool c1c3c2 : {false, true}) {
            SCOPED_TRACE(std::to_string(compressed) + std::to_string(c1c3c2));
            ctest::FixedRandom nonce({k});
            auto c = sm2_encrypt(key.public_key, message, compressed, c1c3c2);
            ASSERT_TRUE(c);
            ASSERT_EQ(c->size(), c1_len + 32 + message.size());
            EXPECT_EQ(sm2_decrypt(key, *c, compressed, c1c3c2), message);
            by_order[c1c3c2] = *c;
        }
        // the same three components: C3 right after C1, or at the end
        const std::span a(by_order[1]), b(by_order[0]);
        EXPECT_EQ(to_hex(a.first(c1_len)), to_hex(b.first(c1_len)));
        EXPECT_EQ(to_hex(a.subspan(c1_len, 32)), to_hex(b.last(32)));
        EXPECT_EQ(to_hex(a.subspan(c1_len + 32)), to_hex(b.subspan(c1_len, message.size())));
    }
    // one byte of message: 98 bytes uncompressed, 66 compressed
    EXPECT_EQ(sm2_encrypt(key.public_key, hex("AA"), false, true)->size(), 98u);
    EXPECT_EQ(sm2_encrypt(key.public_key, hex("AA"), true, true)->size(), 66u);
    auto der = sm2_encrypt_der(key.public_key, bytes_of("der form"));
    ASSERT_TRUE(der);
    auto back = sm2_decrypt_der(key, *der);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "der form");
}

TEST(Sm2Encrypt, Refusals) {
    const Sm2PrivateKey key = example_key();
    EXPECT_EQ(sm2_encrypt(key.public_key, {}, false, true).error(), Sm2ErrorKind::InvalidCiphertext);
    EXPECT_EQ(sm2_encrypt_der(key.public_key, {}).error(), Sm2ErrorKind::InvalidCiphertext);
    auto at_infinity = sm2_encrypt(Sm2PublicKey{sm2_point_infinity()}, hex("01"), false, true);
    ASSERT_FALSE(at_infinity);
    EXPECT_EQ(sm2_error_text(at_infinity.error()), "cannot convert the infinite point to affine");

    const Bytes uncompressed = *sm2_encrypt(key.public_key, Bytes(40, 7), false, true);
    const Bytes compressed = *sm2_encrypt(key.public_key, Bytes(40, 7), true, true);
    const Bytes short_compressed = *sm2_encrypt(key.public_key, Bytes(10, 7), true, true);
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 1;
        return b;
    };
    Bytes no_root = compressed;
    for (std::uint8_t t = 0;; ++t) {  // an x with no point on the curve
        no_root[32] = t;
        auto p = sm2_decode_point(std::span(no_root).first(33));
        if (!p && p.error() == Sm2ErrorKind::FieldSqrt) break;
    }
    struct Case {
        const char* name;
        Bytes c;
        bool compressed;
        Sm2ErrorKind error;
        const char* text;
    };
    const Case cases[] = {
        {"exactly C1 and C3", Bytes(uncompressed.begin(), uncompressed.begin() + 97), false,
         Sm2ErrorKind::InvalidCiphertext, "invalid ciphertext"},
        {"uncompressed read as compressed", uncompressed, true, Sm2ErrorKind::InvalidPublicKey, "invalid public key"},
        {"compressed read as uncompressed", compressed, false, Sm2ErrorKind::InvalidPublicKey, "invalid public key"},
        {"short compressed read as uncompressed", short_compressed, false, Sm2ErrorKind::InvalidCiphertext,
         "invalid ciphertext"},
        {"C1 without a root", no_root, true, Sm2ErrorKind::FieldSqrt, "field elem sqrt error"},
        {"C1 off the curve", flipped(uncompressed, 64), false, Sm2ErrorKind::CheckPoint, "check point error"},
        {"C3 changed", flipped(uncompressed, 70), false, Sm2ErrorKind::HashMismatch, "hash and cipher not equal"},
        {"C2 changed", flipped(uncompressed, 110), false, Sm2ErrorKind::HashMismatch, "hash and cipher not equal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_decrypt(key, c.c, c.compressed, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(sm2_error_text(r.error()), c.text);
    }
    // the wrong order shows up as a digest mismatch
    EXPECT_EQ(sm2_decrypt(key, uncompressed, false, false).error(), Sm2ErrorKind::HashMismatch);
}

TEST(Sm2Encrypt, DerRecordRules) {
    const Sm2PrivateKey key = example_key();
    auto der = sm2_encrypt_der(key.public_key, bytes_of("record"));
    ASSERT_TRUE(der);
    auto cipher = decode_sm2_cipher_der(*der);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->c3.size(), 32u);
    EXPECT_EQ(to_hex(*encode_sm2_cipher_der(*cipher)), to_hex(*der));

    auto with = [&](auto change) {
        Cipher c = *cipher;
        change(c);
        return *encode_sm2_cipher_der(c);
    };
    struct Case {
        const char* name;
        Bytes der;
        Sm2ErrorKind error;
    };
    const Case cases[] = {
        {"not DER", hex("3003020101"), Sm2ErrorKind::InvalidDer},
        {"c3 of 31 bytes", with([](Cipher& c) { c.c3.pop_back(); }), Sm2ErrorKind::HashMismatch},
        {"c3 of 33 bytes", with([](Cipher& c) { c.c3.push_back(0); }), Sm2ErrorKind::HashMismatch},
        {"empty c2", with([](Cipher& c) { c.c2.clear(); }), Sm2ErrorKind::InvalidCiphertext},
        {"y changed", with([](Cipher& c) { c.y.back() ^= 1; }), Sm2ErrorKind::CheckPoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_decrypt_der(key, c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::InvalidDer), "invalid der");
    // the decoder names the failing field
    auto bad = decode_sm2_cipher_der(hex("3006 020101 020101"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().description().find("Cipher.c3"), std::string::npos) << bad.error().description();
    // a coordinate with its top bit set is written with a leading zero (33 bytes) and still reads
    for (int i = 0; i < 16; ++i) {
        auto c = decode_sm2_cipher_der(*sm2_encrypt_der(key.public_key, bytes_of("x")));
        if (c->x.size() != 33) continue;
        EXPECT_EQ(c->x[0], 0);
        EXPECT_TRUE(sm2_decrypt_der(key, *encode_sm2_cipher_der(*c)));
        break;
    }
}

Bytes openssl_encrypt(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    ctest::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    std::size_t len = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size());
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()), 1);
    out.resize(len);
    return out;
}

std::optional<Bytes> openssl_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> c) {
    ctest::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, c.data(), c.size()) != 1) return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

TEST(Sm2Encrypt, InteroperatesWithOpenSslAndBotan) {
    Botan::AutoSeeded_RNG botan_rng;
    const Botan::EC_Group group("sm2p256v1");
    std::mt19937 rng(22);
    for (int round = 0; round < 8; ++round) {
        auto pair = sm2_generate_keypair();
        ASSERT_TRUE(pair);
        ctest::Pkey ossl = ctest::openssl_private_key(*sm2_private_key_to_pkcs8_der(pair->private_key));
        ASSERT_TRUE(ossl);
        const Bytes d = sm2_scalar_to_bytes(pair->private_key.d);
        Botan::SM2_PrivateKey botan_key(botan_rng, group, Botan::BigInt(d.data(), d.size()));
        const Bytes message = ctest::random_bytes(rng, 1 + rng() % 300);

        auto ours = sm2_encrypt_der(pair->public_key, message);
        ASSERT_TRUE(ours);
        EXPECT_EQ(openssl_decrypt(ossl.get(), *ours), message);
        Botan::PK_Decryptor_EME botan_dec(botan_key, botan_rng, "SM3");
        const auto botan_plain = botan_dec.decrypt(ours->data(), ours->size());
        EXPECT_EQ(Bytes(botan_plain.begin(), botan_plain.end()), message);

        EXPECT_EQ(sm2_decrypt_der(pair->private_key, openssl_encrypt(ossl.get(), message)), message);
        Botan::PK_Encryptor_EME botan_enc(botan_key, botan_rng, "SM3");
        const auto theirs = botan_enc.encrypt(message, botan_rng);
        EXPECT_EQ(sm2_decrypt_der(pair->private_key, Bytes(theirs.begin(), theirs.end())), message);
    }
}

}  // namespace
