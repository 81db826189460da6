// SM2 signatures: the published example, the Z value, the record forms, and the edges of signing and
// verification. Signatures exchanged with OpenSSL and Botan are in the interop table.

#include <gtest/gtest.h>

#include "crypto/sm2/signature.hpp"
#include "crypto/sm2/za.hpp"
#include "sm2_test_support.hpp"
#include "sm2_vectors.hpp"

using namespace crypto;
using namespace crypto::sm2;
using namespace sm2_test;

namespace {

const Bytes kD = hex(sm2_vectors::kD);
const Bytes kK = hex(sm2_vectors::kK);
// Kept as bytes, unlike a plain integer constant, because it also serves as a nonce that signing
// has to turn down.
const Bytes kN = hex(sm2_vectors::kN);

PrivateKey example_key() { return *private_key_from_bytes(kD); }

// Hands out the given nonces in turn.
RandomSource fixed_nonces(std::vector<Bytes> nonces) {
    // Held through a shared pointer so that copies of the callable draw from one queue; a copied
    // queue would hand out the same nonce twice.
    auto queue = std::make_shared<std::vector<Bytes>>(std::move(nonces));
    return [queue](std::span<std::uint8_t> out) {
        // An exhausted queue answers false, which the signer sees as a failing random source. An
        // empty list therefore simulates failure on the first draw.
        if (queue->empty()) return false;
        // Copies the whole entry without looking at the size of out, so entries must be no longer
        // than the buffer requested. The tests use 32 bytes.
        std::copy(queue->front().begin(), queue->front().end(), out.begin());
        queue->erase(queue->begin());
        return true;
    };
}

BigInt big(const Bytes& b) { return BigInt::from_bytes(b); }
// n_plus(-1) is the largest value allowed for r and s, and n_plus(0) the first one too large.
BigInt n_plus(std::int64_t d) { return big(kN) + BigInt::from_i64(d); }

}  // namespace

TEST(Sm2Signature, PublishedExample) {
    PrivateKey key = example_key();
    const PublicKey& pub = **derive_public_key(key);
    EXPECT_EQ(to_hex(pub.x().to_bytes()), sm2_vectors::kPx);
    EXPECT_EQ(to_hex(pub.y().to_bytes()), sm2_vectors::kPy);
    EXPECT_EQ(to_hex(*compute_za(pub)), sm2_vectors::kZ);
    const auto message = bytes_of(sm2_vectors::kMessage);
    auto e = compute_message_digest(pub, message);
    EXPECT_EQ(to_hex(*e), sm2_vectors::kE);

    // Fixing the nonce makes the signature repeatable. The queue holds a single entry, so a second
    // draw would fail the signing. Absent options mean the default ID with Z included.
    auto sig = sign_with_id(key, message, std::nullopt, fixed_nonces({kK}));
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(to_hex(signature_to_raw(*sig)), std::string(sm2_vectors::kR) + std::string(sm2_vectors::kS));
    EXPECT_TRUE(verify_with_id(pub, message, *sig));
    // the digest form signs the same e
    auto by_digest = sign_digest(key, *e, fixed_nonces({kK}));
    EXPECT_EQ(*by_digest, *sig);
    EXPECT_TRUE(verify_digest(pub, *e, *sig));
}

TEST(Sm2Signature, ZValueIds) {
    PrivateKey key = example_key();
    const PublicKey& pub = **derive_public_key(key);
    const Bytes explicit_default(kDefaultUid.begin(), kDefaultUid.end());
    EXPECT_EQ(*compute_za(pub), *compute_za(pub, explicit_default));
    const Bytes empty;
    // An ID that is present but empty differs from an absent one, which falls back to the default.
    // The explicit span keeps the argument engaged.
    EXPECT_NE(*compute_za(pub), *compute_za(pub, std::span<const std::uint8_t>(empty)));
    // by hand: ENTL 0x0000, no ID bytes
    Sm3Hasher h;
    // ENTL is the ID's length in bits, as two bytes. After it and the ID come a, b, Gx, Gy, Px and
    // Py, and the order matters because they are hashed as one stream.
    const std::uint8_t entl[2] = {0, 0};
    h.update(entl);
    h.update(hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"));
    h.update(hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"));
    h.update(hex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"));
    h.update(hex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"));
    h.update(pub.x().to_bytes());
    h.update(pub.y().to_bytes());
    EXPECT_EQ(*compute_za(pub, std::span<const std::uint8_t>(empty)), h.finalize());

    // The limit is the library's own rather than the field's: 1024 bytes are 8192 bits, which
    // would still fit in the two bytes of ENTL.
    const Bytes longest(1023, 'a'), too_long(1024, 'a');
    EXPECT_TRUE(compute_za(pub, longest));
    auto err = compute_za(pub, too_long);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "invalid UID: UID too long");
    EXPECT_EQ(compute_message_digest(pub, {}, too_long).error(), err.error());
    // e of an empty message is SM3(Z) alone
    EXPECT_EQ(*compute_message_digest(pub, {}), sm3_digest(*compute_za(pub)));

    SignOptions long_id{too_long, false};
    EXPECT_EQ(sign_with_id(key, bytes_of("m"), long_id).error().kind, Sm2Error::Kind::InvalidUid);
    auto sig = sign_with_id(key, bytes_of("m"));
    // The signature is good under the default ID, so the failure comes from the options passed to
    // verification.
    EXPECT_FALSE(verify_with_id(pub, bytes_of("m"), *sig, long_id));
}

TEST(Sm2Signature, RecordForms) {
    struct Case {
        const char* name;
        BigInt r, s;
        const char* error;  // empty: accepted
    };
    // Both values must lie in 1 to n − 1, and r is checked first, so a pair that is wrong twice
    // names r.
    const Case cases[] = {
        {"r zero", BigInt(), BigInt::from_u64(1), "invalid signature: r is out of range"},
        {"r is n", n_plus(0), BigInt::from_u64(1), "invalid signature: r is out of range"},
        {"r negative", BigInt::from_i64(-1), BigInt::from_u64(1), "invalid signature: r is out of range"},
        {"both zero reports r", BigInt(), BigInt(), "invalid signature: r is out of range"},
        {"s zero", n_plus(-1), BigInt(), "invalid signature: s is out of range"},
        {"s is n", BigInt::from_u64(1), n_plus(0), "invalid signature: s is out of range"},
        {"largest", BigInt::from_u64(1), n_plus(-1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = signature_from_scalars(c.r, c.s);
        if (*c.error) {
            ASSERT_FALSE(sig);
            EXPECT_EQ(sig.error().display(), c.error);
        } else {
            ASSERT_TRUE(sig);
            EXPECT_EQ(*signature_from_raw(signature_to_raw(*sig)), *sig);
        }
    }
    EXPECT_EQ(signature_from_raw(Bytes(63)).error().display(), "invalid signature: raw signature must be 64 bytes, got 63");
    EXPECT_EQ(signature_from_raw(Bytes(65)).error().display(), "invalid signature: raw signature must be 64 bytes, got 65");
    // 64 zero bytes pass the length check and are then refused for r = 0.
    EXPECT_EQ(signature_from_raw(Bytes(64)).error().display(), "invalid signature: r is out of range");

    // r = 2^255 needs a leading 00 in its INTEGER
    Bytes top(32, 0);
    top[0] = 0x80;
    Signature wide{big(top), BigInt::from_u64(5)};
    Bytes der = signature_to_der(wide);
    // r takes 33 content bytes (0x21) with its leading 00, so 35 with tag and length. s = 5 takes
    // 3 more, and 38 is the 0x26 of the SEQUENCE.
    EXPECT_EQ(to_hex(Bytes(der.begin(), der.begin() + 6)), "30260221" "0080");
    EXPECT_EQ(*signature_from_der(der), wide);
    // trailing bytes are ignored; out-of-range values decode and then fail verification
    der.push_back(0xAB);
    EXPECT_EQ(*signature_from_der(der), wide);
    Signature at_n{n_plus(0), BigInt::from_u64(1)};
    auto decoded = signature_from_der(signature_to_der(at_n));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->r, n_plus(0));
    // The record keeps r = n as decoded, while r_scalar() reduces it to 0. Range checks must
    // therefore look at r itself and not at the scalar.
    EXPECT_EQ(decoded->r_scalar(), Scalar());
    PrivateKey key = example_key();
    EXPECT_FALSE(verify_digest(**derive_public_key(key), Bytes(32, 1), *decoded));
    // negative INTEGERs survive the round trip
    Signature negative{BigInt::from_i64(-129), BigInt::from_i64(-1)};
    EXPECT_EQ(*signature_from_der(signature_to_der(negative)), negative);
    // malformed DER names the field
    auto bad = signature_from_der(hex("3006 0201 01 0401 01"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Sm2Error::Kind::Asn1Decoding);
    EXPECT_NE(bad.error().detail.find("Signature.s"), std::string::npos) << bad.error().detail;
    EXPECT_FALSE(signature_from_der(hex("3003 0201 01")));
    EXPECT_FALSE(signature_from_der({}));
}

TEST(Sm2Signature, SignAndVerifyEdges) {
    PrivateKey key = example_key();
    const PublicKey& pub = **derive_public_key(key);
    const Bytes digest(32, 0x5A);
    EXPECT_EQ(sign_digest(key, Bytes(31)).error().display(), "invalid signature: digest must be 32 bytes for SM2 signing");
    EXPECT_FALSE(sign_digest(key, Bytes(33)));
    auto a = sign_digest(key, digest), b = sign_digest(key, digest);
    ASSERT_TRUE(a && b);
    // Same key and digest, so only a fresh nonce for each signing can make the two differ.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(verify_digest(pub, digest, *a));
    EXPECT_TRUE(verify_digest(pub, digest, *b));
    EXPECT_FALSE(verify_digest(pub, Bytes(31, 0x5A), *a));
    EXPECT_FALSE(verify_digest(pub, Bytes(33, 0x5A), *a));
    for (int bit : {0, 7, 100, 255}) {
        Bytes flipped = digest;
        // Bit 100, for instance, is byte 12 with mask 0x10.
        flipped[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(verify_digest(pub, flipped, *a)) << bit;
    }
    // r + n and s + n equal the originals modulo n. Reducing them instead of refusing them would
    // give one signature several accepted forms.
    EXPECT_FALSE(verify_digest(pub, digest, Signature{a->r + n_plus(0), a->s}));
    EXPECT_FALSE(verify_digest(pub, digest, Signature{a->r, a->s + n_plus(0)}));
    // r + s = n gives t = 0
    EXPECT_FALSE(verify_digest(pub, digest, Signature{a->r, n_plus(0) - a->r}));

    // options: absent, default-valued and the explicit default ID sign the same digest
    const auto m = bytes_of("options");
    SignOptions plain;
    SignOptions explicit_id{Bytes(kDefaultUid.begin(), kDefaultUid.end()), false};
    // With the second field true the message is hashed without Z, so the signed digest is plain
    // SM3(m). Signer and verifier must agree on it, as the two mixed checks below show.
    SignOptions skip{std::nullopt, true};
    auto s1 = sign_with_id(key, m, std::nullopt, fixed_nonces({kK}));
    EXPECT_EQ(*sign_with_id(key, m, plain, fixed_nonces({kK})), *s1);
    EXPECT_EQ(*sign_with_id(key, m, explicit_id, fixed_nonces({kK})), *s1);
    auto s2 = sign_with_id(key, m, skip, fixed_nonces({kK}));
    EXPECT_EQ(*s2, *sign_digest(key, sm3_digest(m), fixed_nonces({kK})));
    EXPECT_TRUE(verify_with_id(pub, m, *s2, skip));
    EXPECT_FALSE(verify_with_id(pub, m, *s2));
    EXPECT_FALSE(verify_with_id(pub, m, *s1, skip));

    // a failing random source is reported, not signed around
    auto failed = sign_digest(key, digest, fixed_nonces({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Sm2Error::Kind::RandomGeneration);
    // nonces 0 and n are drawn again
    auto redrawn = sign_digest(key, *compute_message_digest(pub, bytes_of("message digest")),
                               fixed_nonces({Bytes(32, 0), kN, kK}));
    EXPECT_EQ(to_hex(signature_to_raw(*redrawn)).substr(0, 8), "F5A03B06");
}
