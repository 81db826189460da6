// The client's SM2 and SM4 against OpenSSL and Botan: every party is handed the same signatures,
// ciphertexts and keys, made by any of them or crafted, and must come to the same verdict. Crafted
// rows hold the faults a careless reader lets through.

#include <gtest/gtest.h>


#include "client_crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "client_crypto/sm4/sm4_cipher_mode.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;

#ifdef NDEBUG
constexpr int kRounds = 100;
#else
constexpr int kRounds = 12;  // sanitiser builds at -O0 stay quick
#endif

// One key held by every party, with a message and an ID to sign it under.
struct Parties {
    Sm2KeyPair pair;
    sm2_peers::Pkey openssl;
    std::unique_ptr<sm2_peers::BotanPeer> botan;
    Bytes message;
    std::string id;

    std::span<const std::uint8_t> id_bytes() const { return bytes_of(id); }
    // e = SM3(Z ‖ M) under the given key (the pair's own unless said).
    Bytes digest(const Sm2PublicKey* under = nullptr) const {
        const auto z = *sm2_compute_za(id_bytes(), under ? *under : pair.public_key);
        const auto e = ::crypto::sm3_digest(sm2_concat_za_message(z, message));
        return Bytes(e.begin(), e.end());
    }
    Bytes d() const { return sm2_scalar_to_bytes(pair.private_key.d); }
};

Parties make_parties(std::mt19937& rng) {
    Sm2KeyPair pair = *sm2_generate_keypair();
    const codec::SecureBytes pkcs8 = *sm2_private_key_to_pkcs8_der(pair.private_key);
    const Bytes d = sm2_scalar_to_bytes(pair.private_key.d);
    std::string id;
    for (std::size_t i = 0, len = 1 + rng() % 30; i < len; ++i) id.push_back(static_cast<char>('a' + rng() % 26));
    Parties p{std::move(pair), sm2_peers::openssl_private_key(pkcs8), std::make_unique<sm2_peers::BotanPeer>(d),
              ctest::random_bytes(rng, rng() % 200), id};
    return p;
}

}  // namespace

TEST(ClientInterop, SignaturesGetOneVerdictFromEveryParty) {
    const Sm2PublicKey infinity{sm2_point_infinity()};
    const sm2_peers::Pkey openssl_infinity = sm2_peers::openssl_public_key(sm2_peers::spki_of(Bytes{0x00}));
    std::mt19937 rng(51);
    for (int round = 0; round < kRounds; ++round) {
        Parties p = make_parties(rng);
        const sm2_peers::Signer ours = [&](std::span<const std::uint8_t> message, const auto& wanted) {
            for (;;) {
                const Sm2Signature sig = *sm2_sign(p.pair.private_key, p.id_bytes(), message);
                sm2_peers::SignatureValues v{Bytes(sig.r.begin(), sig.r.end()), Bytes(sig.s.begin(), sig.s.end())};
                if (wanted(v)) return v;
            }
        };
        auto cases = sm2_peers::signature_cases(ours, p.openssl.get(), *p.botan, p.id, p.message, p.d(), p.digest());
        // Under the point at infinity t·P vanishes, and anyone can make an s·G that passes; Botan cannot
        // hold that key at all.
        const auto forged = sm2_peers::forged_under_infinity(p.digest(&infinity));
        cases.push_back({"forged under the point at infinity", forged, sm2_peers::der_of(forged), false});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // r and s reach this layer as magnitudes: the faults of the DER form are the reader's, above
            if (c.der_only) continue;
            const bool under_infinity = &c == &cases.back();
            const Sm2PublicKey& key = under_infinity ? infinity : p.pair.public_key;
            EXPECT_EQ(sm2_verify(key, p.id_bytes(), p.message, c.values.r, c.values.s).has_value(), c.accepted);
            EXPECT_EQ(sm2_verify_digest(key, p.digest(&key), c.values.r, c.values.s).has_value(), c.accepted);
            EVP_PKEY* theirs = under_infinity ? openssl_infinity.get() : p.openssl.get();
            EXPECT_EQ(sm2_peers::openssl_verify(theirs, p.id_bytes(), p.message, c.der), c.accepted);
            if (!under_infinity) {
                EXPECT_EQ(p.botan->verify_der(p.id, p.message, c.der), c.accepted);
            }
        }
    }
}

TEST(ClientInterop, CiphertextsGetOneVerdictFromEveryParty) {
    std::mt19937 rng(53);
    for (int round = 0; round < kRounds; ++round) {
        Parties p = make_parties(rng);
        if (p.message.empty()) p.message = {0x61};
        if (p.message.size() > 127) p.message.resize(127);
        const Bytes ours = *sm2_encrypt_der(p.pair.public_key, p.message);
        for (const auto& c : sm2_peers::ciphertext_cases(ours, p.openssl.get(), *p.botan, p.message)) {
            SCOPED_TRACE(c.name);
            auto plain = sm2_decrypt_der(p.pair.private_key, c.der);
            EXPECT_EQ(plain && *plain == p.message, c.accepted);
            EXPECT_EQ(sm2_peers::openssl_crypt(p.openssl.get(), c.der, false) == p.message, c.accepted);
            EXPECT_EQ(p.botan->decrypt(c.der) == p.message, c.accepted);
        }
    }
}

// The verdict: whether a message can be encrypted to the key. The hexadecimal reader does not test
// the curve, so a point off it reaches encryption, which refuses it; OpenSSL takes the point at
// infinity as a key but encrypts nothing to it.
TEST(ClientInterop, PublicKeysGetOneVerdictFromEveryParty) {
    const Sm2KeyPair pair = *sm2_generate_keypair();
    for (const auto& c : sm2_peers::public_key_cases(sm2_encode_point(pair.public_key.point, false))) {
        SCOPED_TRACE(c.name);
        const Sm2PublicKey ours = c.point == Bytes{0x00} ? Sm2PublicKey{sm2_point_infinity()}
                                                         : *sm2_public_key_from_hex(codec::hex_encode(c.point));
        EXPECT_EQ(sm2_encrypt(ours, Bytes{1}, false, true).has_value(), c.accepted);
        EXPECT_EQ(sm2_encrypt_der(ours, Bytes{1}).has_value(), c.accepted);
        const Bytes spki = sm2_peers::spki_of(c.point);
        sm2_peers::Pkey theirs = sm2_peers::openssl_public_key(spki);
        EXPECT_EQ(theirs && sm2_peers::openssl_crypt(theirs.get(), Bytes{1}, true), c.accepted);
        EXPECT_EQ(sm2_peers::botan_accepts_public_key(spki), c.accepted);
    }
}

TEST(ClientInterop, CbcPaddingGetsOneVerdictFromEveryParty) {
    const Bytes key(16, 0x2B), iv(16, 0x07);
    const auto keys = *sm4_expand_key(key);
    const auto cbc = *sm4_mode_new(key, Sm4Mode::Cbc);
    for (const auto& c : sm2_peers::padding_cases()) {
        SCOPED_TRACE(c.name);
        // one CBC block: C = E(P ⊕ IV)
        Bytes block = c.last_block;
        for (std::size_t i = 0; i < 16; ++i) block[i] ^= iv[i];
        const Bytes ciphertext = sm4_encrypt_blocks(keys, block);
        auto ours = sm4_mode_decrypt(cbc, {}, ciphertext, iv);
        EXPECT_EQ(ours.has_value(), c.accepted);
        if (!ours) {
            EXPECT_EQ(ours.error(), Sm4ErrorKind::CbcPadding);
        }
        EXPECT_EQ(sm2_peers::openssl_cbc_decrypt("SM4-CBC", key, iv, ciphertext).has_value(), c.accepted);
        EXPECT_EQ(sm2_peers::botan_cbc_decrypt("SM4/CBC/PKCS7", key, iv, ciphertext).has_value(), c.accepted);
    }
}
