// The engine against OpenSSL and Botan: every party is handed the same signatures, ciphertexts and
// keys, made by any of them or crafted, and must come to the same verdict. Crafted rows hold the
// faults a careless SM2 reader lets through.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "crypto/pkcs7.hpp"
#include "crypto/sm2/pke.hpp"
#include "crypto/sm2/signature.hpp"
#include "crypto/sm2/za.hpp"
#include "sm2_peers.hpp"
#include "test_util.hpp"

using namespace crypto;
using namespace crypto::sm2;
using crypto_test::Bytes;

namespace {

#ifdef NDEBUG
constexpr int kRounds = 100;
#else
constexpr int kRounds = 12;  // sanitiser builds at -O0 stay quick
#endif

// One key held by every party, with a message and an ID to sign it under.
struct Parties {
    PrivateKey key;
    PublicKey pub;
    sm2_peers::Pkey openssl;
    std::unique_ptr<sm2_peers::BotanPeer> botan;
    Bytes message;
    std::string id;

    SignOptions options() const { return SignOptions{Bytes(id.begin(), id.end()), false}; }
    sm2_peers::ByteView id_bytes() const { return crypto_test::bytes_of(id); }
    Bytes digest() const {
        auto e = compute_message_digest(pub, message, id_bytes());
        return Bytes(e->begin(), e->end());
    }
    Bytes d() const {
        const codec::SecureBytes b = private_key_to_bytes(key);
        return Bytes(b.begin(), b.end());
    }
};

Parties make_parties(std::mt19937_64& rng) {
    PrivateKey key = *generate_private_key();
    PublicKey pub = **derive_public_key(key);
    const codec::SecureBytes d = private_key_to_bytes(key);
    const codec::SecureBytes pkcs8 = *pkcs8_private_key_to_der(key);
    std::string id;
    for (std::size_t i = 0, len = 1 + rng() % 30; i < len; ++i) id.push_back(static_cast<char>('a' + rng() % 26));
    return Parties{std::move(key), std::move(pub), sm2_peers::openssl_private_key(pkcs8),
                   std::make_unique<sm2_peers::BotanPeer>(d), crypto_test::random_bytes(rng, rng() % 200), id};
}

}  // namespace

TEST(Sm2Interop, SignaturesGetOneVerdictFromEveryParty) {
    std::mt19937_64 rng(41);
    for (int round = 0; round < kRounds; ++round) {
        Parties p = make_parties(rng);
        const sm2_peers::Signer ours = [&](sm2_peers::ByteView message, const auto& wanted) {
            for (;;) {
                const Bytes raw = signature_to_raw(*sign_with_id(p.key, message, p.options()));
                sm2_peers::SignatureValues v{Bytes(raw.begin(), raw.begin() + 32), Bytes(raw.begin() + 32, raw.end())};
                if (wanted(v)) return v;
            }
        };
        for (const auto& c : sm2_peers::signature_cases(ours, p.openssl.get(), *p.botan, p.id, p.message, p.d(), p.digest())) {
            SCOPED_TRACE(c.name);
            auto decoded = signature_from_der(c.der);
            EXPECT_EQ(decoded && verify_with_id(p.pub, p.message, *decoded, p.options()), c.accepted);
            EXPECT_EQ(sm2_peers::openssl_verify(p.openssl.get(), p.id_bytes(), p.message, c.der), c.accepted);
            EXPECT_EQ(p.botan->verify_der(p.id, p.message, c.der), c.accepted);
        }
    }
}

TEST(Sm2Interop, CiphertextsGetOneVerdictFromEveryParty) {
    std::mt19937_64 rng(43);
    for (int round = 0; round < kRounds; ++round) {
        Parties p = make_parties(rng);
        if (p.message.empty()) p.message = {0x61};
        if (p.message.size() > 127) p.message.resize(127);
        const Bytes ours = *encrypt_message(p.pub, p.message);
        for (const auto& c : sm2_peers::ciphertext_cases(ours, p.openssl.get(), *p.botan, p.message)) {
            SCOPED_TRACE(c.name);
            auto plain = decrypt_message(p.key, c.der);
            EXPECT_EQ(plain && *plain == p.message, c.accepted);
            EXPECT_EQ(sm2_peers::openssl_crypt(p.openssl.get(), c.der, false) == p.message, c.accepted);
            EXPECT_EQ(p.botan->decrypt(c.der) == p.message, c.accepted);
        }
    }
}

// The verdict: whether a message can be encrypted to the key. OpenSSL takes the point at infinity as a
// key, but encrypts nothing to it.
TEST(Sm2Interop, PublicKeysGetOneVerdictFromEveryParty) {
    PrivateKey key = *generate_private_key();
    for (const auto& c : sm2_peers::public_key_cases(public_key_to_uncompressed_sec1(**derive_public_key(key)))) {
        SCOPED_TRACE(c.name);
        const Bytes spki = sm2_peers::spki_of(c.point);
        auto ours = public_key_from_spki_der(spki);
        EXPECT_EQ(ours && encrypt_message(*ours, Bytes{1}), c.accepted);
        sm2_peers::Pkey theirs = sm2_peers::openssl_public_key(spki);
        EXPECT_EQ(theirs && sm2_peers::openssl_crypt(theirs.get(), Bytes{1}, true), c.accepted);
        EXPECT_EQ(sm2_peers::botan_accepts_public_key(spki), c.accepted);
    }
}

// The engine has no CBC of its own: its padding rule is checked on the plaintext blocks that OpenSSL and
// Botan decrypt themselves (AES here: the rule is the same for any 16-byte block).
TEST(Sm2Interop, PaddingGetsOneVerdictFromEveryParty) {
    const Bytes key(16, 0x2B), iv(16, 0x07);
    for (const auto& c : sm2_peers::padding_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> plain = c.last_block;
        EXPECT_EQ(Pkcs7Padding(16).pkcs7_unpad(plain).has_value(), c.accepted);
        EXPECT_EQ(Pkcs7Padding(16).pkcs7_unpad_ct(c.last_block).has_value(), c.accepted);
        // one CBC block: C = E(P ⊕ IV)
        Bytes block = c.last_block;
        for (std::size_t i = 0; i < 16; ++i) block[i] ^= iv[i];
        Bytes cbc(16);
        int len = 0;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_EncryptUpdate(ctx.get(), cbc.data(), &len, block.data(), 16);
        EXPECT_EQ(sm2_peers::openssl_cbc_decrypt("AES-128-CBC", key, iv, cbc).has_value(), c.accepted);
        EXPECT_EQ(sm2_peers::botan_cbc_decrypt("AES-128/CBC/PKCS7", key, iv, cbc).has_value(), c.accepted);
    }
}
