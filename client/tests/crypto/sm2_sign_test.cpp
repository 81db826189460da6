// SM2 key pairs, Z values, signatures and verification: the published example, the acceptance rules,
// and signatures exchanged with OpenSSL and Botan in both directions.

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>

#include <gtest/gtest.h>

#include "codec/der.hpp"
#include "crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;
using ctest::hex;
using ctest::to_hex;

const Bytes kD = hex("3945208F 7B2144B1 3F36E38A C6D39F95 88939369 2860B51A 42FB81EF 4DF7C5B8");
const std::string kPx = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const std::string kPy = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
const Bytes kK = hex("59276E27 D506861A 16680F3A D9C02DCC EF3CC1FA 3CDBE4CE 6D54B80D EAC1BC21");
const std::string kR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
const std::string kS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";
const Bytes kN = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

Sm2KeyPair example_key() {
    ctest::FixedRandom fixed({kD});
    auto pair = sm2_generate_keypair();
    EXPECT_TRUE(pair);
    return *pair;
}

std::span<const std::uint8_t> default_id() { return bytes_of(kSm2DefaultUserId); }

Bytes add_small(Bytes be, unsigned v) {
    for (auto it = be.rbegin(); it != be.rend() && v != 0; ++it) {
        unsigned sum = *it + v;
        *it = static_cast<std::uint8_t>(sum);
        v = sum >> 8;
    }
    return be;
}

// n − x for a 32-byte x below n.
Bytes n_minus(const Bytes& x) {
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int v = kN[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i)] - borrow;
        borrow = v < 0;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
    }
    return out;
}

Bytes signature_der(const Sm2Signature& sig) {
    codec::der::Writer w;
    auto seq = w.begin_sequence();
    w.write_unsigned_integer(sig.r);
    w.write_unsigned_integer(sig.s);
    w.end(seq);
    return *w.finish();
}

// r and s magnitudes of a DER signature.
std::pair<Bytes, Bytes> signature_parts(std::span<const std::uint8_t> der) {
    codec::der::Reader outer(der);
    auto seq = outer.enter_sequence();
    auto r = seq->read_unsigned_integer();
    auto s = seq->read_unsigned_integer();
    return {Bytes(r->begin(), r->end()), Bytes(s->begin(), s->end())};
}

Bytes openssl_sign(EVP_PKEY* key, std::span<const std::uint8_t> id, std::span<const std::uint8_t> message) {
    ctest::MdCtx md(EVP_MD_CTX_new());
    ctest::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    std::size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size());
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()), 1);
    sig.resize(len);
    return sig;
}

bool openssl_verify(EVP_PKEY* key, std::span<const std::uint8_t> id, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> der) {
    ctest::MdCtx md(EVP_MD_CTX_new());
    ctest::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    return EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

TEST(Sm2Sign, PublishedExample) {
    const Sm2KeyPair pair = example_key();
    EXPECT_EQ(to_hex(sm2_encode_point(pair.public_key.point, false)), "04" + kPx + kPy);
    auto z = sm2_compute_za(default_id(), pair.public_key);
    ASSERT_TRUE(z);
    EXPECT_EQ(to_hex(*z), "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
    const auto message = bytes_of("message digest");
    EXPECT_EQ(to_hex(::crypto::sm3_digest(sm2_concat_za_message(*z, message))),
              "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");

    // nonces 0 and n are out of range and drawn again
    ctest::FixedRandom nonces({Bytes(32, 0), kN, kK});
    auto sig = sm2_sign(pair.private_key, std::nullopt, message);
    ASSERT_TRUE(sig);
    EXPECT_EQ(nonces.left(), 0u);
    EXPECT_EQ(to_hex(sig->r), kR);
    EXPECT_EQ(to_hex(sig->s), kS);
    EXPECT_TRUE(sm2_verify(pair.public_key, std::nullopt, message, sig->r, sig->s));
    EXPECT_TRUE(sm2_verify(pair.public_key, default_id(), message, sig->r, sig->s));
    // the key read from its 32 bytes is the same key
    auto from_bytes = sm2_keypair_from_bytes(kD);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(to_hex(sm2_encode_point(from_bytes->public_key.point, false)), "04" + kPx + kPy);
}

TEST(Sm2Sign, KeysAndZValues) {
    auto a = sm2_generate_keypair(), b = sm2_generate_keypair();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sm2_point_equal(a->public_key.point, b->public_key.point));
    EXPECT_TRUE(sm2_point_equal(a->public_key.point, sm2_mul_point(sm2_point_generator(), a->private_key.d)));

    const Sm2KeyPair pair = example_key();
    EXPECT_TRUE(sm2_compute_za(Bytes(8191, 'i'), pair.public_key));
    auto too_long = sm2_compute_za(Bytes(8192, 'i'), pair.public_key);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(sm2_error_text(too_long.error()), "ID is too long");
    // an empty ID hashes ENTL 00 00 followed directly by a
    Bytes by_hand = hex("0000 FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC");
    Bytes rest = hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0" + kPx + kPy);
    by_hand.insert(by_hand.end(), rest.begin(), rest.end());
    EXPECT_EQ(to_hex(*sm2_compute_za({}, pair.public_key)), to_hex(::crypto::sm3_digest(by_hand)));

    Sm2PublicKey off_curve = pair.public_key;
    off_curve.point.y = sm2_field_add(off_curve.point.y, sm2_field_one());
    auto bad = sm2_compute_za(default_id(), off_curve);
    ASSERT_FALSE(bad);
    EXPECT_EQ(sm2_error_text(bad.error()), "invalid public key");
    EXPECT_EQ(sm2_sign(Sm2PrivateKey{pair.private_key.d, off_curve}, std::nullopt, bytes_of("m")).error(),
              Sm2ErrorKind::InvalidPublicKey);
    EXPECT_EQ(sm2_verify(off_curve, std::nullopt, bytes_of("m"), Bytes(32, 1), Bytes(32, 1)).error(),
              Sm2ErrorKind::InvalidPublicKey);
}

TEST(Sm2Sign, DigestAndKeyRules) {
    const Sm2KeyPair pair = example_key();
    for (std::size_t len : {31u, 33u}) {
        auto r = sm2_sign_digest(pair.private_key, Bytes(len, 7));
        ASSERT_FALSE(r);
        EXPECT_EQ(sm2_error_text(r.error()), "the length of digest must be 32-bytes");
    }
    // a digest at or above n signs with r reduced, and verifies
    auto high = sm2_sign_digest(pair.private_key, Bytes(32, 0xFF));
    ASSERT_TRUE(high);
    EXPECT_TRUE(sm2_verify_digest(pair.public_key, Bytes(32, 0xFF), high->r, high->s));

    // keys outside [1, n − 2] end in an error instead of drawing nonces forever
    const ScalarElem bad_scalars[] = {sm2_scalar_from_bytes(n_minus(hex(std::string(63, '0') + "1"))),
                                      sm2_scalar_from_bytes(Bytes(32, 0))};
    for (const auto& d : bad_scalars) {
        const Sm2PrivateKey key{d, Sm2PublicKey{sm2_mul_base(d)}};
        auto r = sm2_sign_digest(key, Bytes(32, 7));
        ASSERT_FALSE(r);
        EXPECT_EQ(sm2_error_text(r.error()), "invalid private key");
    }
}

TEST(Sm2Verify, AcceptanceRules) {
    const Sm2KeyPair pair = example_key();
    const auto message = bytes_of("message digest");
    const Bytes r = hex(kR), s = hex(kS);
    Bytes r33 = r;
    r33.insert(r33.begin(), 0);
    Bytes r_long = r;
    r_long.insert(r_long.begin(), 1);
    Bytes changed(message.begin(), message.end());
    changed[0] ^= 1;
    const Bytes zero(32, 0), n = kN, n1 = add_small(kN, 1), n_m1 = n_minus(hex(std::string(63, '0') + "1"));

    struct Case {
        const char* name;
        std::optional<Bytes> id;
        Bytes message;
        Bytes r, s;
        std::optional<Sm2ErrorKind> error;
    };
    const Bytes msg(message.begin(), message.end());
    const Bytes def(kSm2DefaultUserId.begin(), kSm2DefaultUserId.end());
    const Case cases[] = {
        {"as made", std::nullopt, msg, r, s, std::nullopt},
        {"explicit default ID", def, msg, r, s, std::nullopt},
        {"leading zero byte on r", std::nullopt, msg, r33, s, std::nullopt},
        {"empty ID", Bytes{}, msg, r, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"other ID", Bytes{'a'}, msg, r, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"changed message", std::nullopt, changed, r, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"r longer than 32 bytes", std::nullopt, msg, r_long, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"r zero", std::nullopt, msg, zero, s, Sm2ErrorKind::ZeroSignature},
        {"s empty", std::nullopt, msg, r, Bytes{}, Sm2ErrorKind::ZeroSignature},
        {"r = n", std::nullopt, msg, n, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"s = n + 1", std::nullopt, msg, r, n1, Sm2ErrorKind::InvalidSignatureDigest},
        {"r = n - 1", std::nullopt, msg, n_m1, s, Sm2ErrorKind::InvalidSignatureDigest},
        {"r + s = n", std::nullopt, msg, r, n_minus(r), Sm2ErrorKind::InvalidSignatureDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::span<const std::uint8_t>> id;
        if (c.id) id = std::span<const std::uint8_t>(*c.id);
        auto result = sm2_verify(pair.public_key, id, c.message, c.r, c.s);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
    auto short_digest = sm2_verify_digest(pair.public_key, Bytes(31), zero, zero);
    ASSERT_FALSE(short_digest);
    EXPECT_EQ(sm2_error_text(short_digest.error()), "the length of digest must be 32-bytes");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::ZeroSignature), "the signature is zero, cannot sign");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::InvalidSignatureDigest), "invalid signature digest");
}

#ifdef NDEBUG
constexpr int kInteropRounds = 200;
#else
constexpr int kInteropRounds = 25;  // sanitiser builds at -O0 stay quick
#endif

TEST(Sm2Sign, InteroperatesWithOpenSsl) {
    std::mt19937 rng(11);
    for (int round = 0; round < kInteropRounds; ++round) {
        auto pair = sm2_generate_keypair();
        ASSERT_TRUE(pair);
        auto pkcs8 = sm2_private_key_to_pkcs8_der(pair->private_key);
        ASSERT_TRUE(pkcs8);
        ctest::Pkey ossl = ctest::openssl_private_key(*pkcs8);
        ASSERT_TRUE(ossl);
        const Bytes message = ctest::random_bytes(rng, rng() % 200);
        const Bytes id = round % 2 ? Bytes(kSm2DefaultUserId.begin(), kSm2DefaultUserId.end())
                                   : ctest::random_bytes(rng, rng() % 40);
        const std::optional<std::span<const std::uint8_t>> our_id = round % 2 ? std::nullopt
                                                                              : std::optional(std::span(id));
        auto ours = sm2_sign(pair->private_key, our_id, message);
        ASSERT_TRUE(ours);
        EXPECT_TRUE(openssl_verify(ossl.get(), id, message, signature_der(*ours)));
        auto [r, s] = signature_parts(openssl_sign(ossl.get(), id, message));
        EXPECT_TRUE(sm2_verify(pair->public_key, our_id, message, r, s));
    }
}

TEST(Sm2Sign, InteroperatesWithBotan) {
    Botan::AutoSeeded_RNG botan_rng;
    const Botan::EC_Group group("sm2p256v1");
    std::mt19937 rng(12);
    for (int round = 0; round < kInteropRounds; ++round) {
        auto pair = sm2_generate_keypair();
        ASSERT_TRUE(pair);
        const Bytes d = sm2_scalar_to_bytes(pair->private_key.d);
        Botan::SM2_PrivateKey botan_key(botan_rng, group, Botan::BigInt(d.data(), d.size()));
        const Bytes message = ctest::random_bytes(rng, rng() % 200);
        std::string id;
        for (std::size_t i = 0, len = rng() % 30 + 1; i < len; ++i) id.push_back(static_cast<char>('a' + rng() % 26));
        const std::string params = id + ",SM3";
        const auto our_id = bytes_of(id);

        auto ours = sm2_sign(pair->private_key, our_id, message);
        ASSERT_TRUE(ours);
        Bytes raw(ours->r.begin(), ours->r.end());
        raw.insert(raw.end(), ours->s.begin(), ours->s.end());
        Botan::PK_Verifier verifier(botan_key, params);
        EXPECT_TRUE(verifier.verify_message(message.data(), message.size(), raw.data(), raw.size()));
        Botan::PK_Signer signer(botan_key, botan_rng, params);
        const auto theirs = signer.sign_message(message.data(), message.size(), botan_rng);
        const std::span<const std::uint8_t> t(theirs.data(), theirs.size());
        EXPECT_TRUE(sm2_verify(pair->public_key, our_id, message, t.first(32), t.subspan(32)));
    }
}

}  // namespace
