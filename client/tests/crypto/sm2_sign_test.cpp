// SM2 key pairs, Z values, signatures and verification: the published example and the acceptance
// rules. Signatures exchanged with OpenSSL and Botan are in the interop table.

#include <gtest/gtest.h>

#include "client_crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "sm2_vectors.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;
using ctest::hex;
using ctest::to_hex;

// Follows an SM2 signature from key pair and Z value to the final check. The published example
// fixes both the key draw and the nonces so that each intermediate value can be compared; the
// other tests then probe the limits of IDs, digests, scalars and signature values. Two small
// big-endian helpers produce numbers close to n or complementary to it. Signing and verifying
// treat an absent ID as the default one, which is not the same as an empty ID.
const Bytes kD = hex(sm2_vectors::kD);
const std::string kPx(sm2_vectors::kPx);
const std::string kPy(sm2_vectors::kPy);
const Bytes kK = hex(sm2_vectors::kK);
const std::string kR(sm2_vectors::kR);
const std::string kS(sm2_vectors::kS);
const Bytes kN = hex(sm2_vectors::kN);

// Goes through key generation with kD as the random draw, so the published public key also tests
// the generator. The fixed source ends with the function and does not affect later draws.
Sm2KeyPair example_key() {
    ctest::FixedRandom fixed({kD});
    auto pair = sm2_generate_keypair();
    EXPECT_TRUE(pair);
    return *pair;
}

std::span<const std::uint8_t> default_id() { return bytes_of(kSm2DefaultUserId); }

// Adds v from the last byte upwards and stops once no carry remains; a carry out of the first byte
// is dropped.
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
        // Subtracts byte by byte from the end. When the difference is negative, 256 is added and
        // one borrowed from the next byte: 23 − 30 in hexadecimal is −13, which gives F3 with a
        // borrow.
        int v = kN[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i)] - borrow;
        borrow = v < 0;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
    }
    return out;
}

TEST(Sm2Sign, PublishedExample) {
    const Sm2KeyPair pair = example_key();
    EXPECT_EQ(to_hex(sm2_encode_point(pair.public_key.point, false)), "04" + kPx + kPy);
    auto z = sm2_compute_za(default_id(), pair.public_key);
    ASSERT_TRUE(z);
    EXPECT_EQ(to_hex(*z), sm2_vectors::kZ);
    const auto message = bytes_of(sm2_vectors::kMessage);
    // The digest that gets signed covers Z followed by the message, not the message alone.
    EXPECT_EQ(to_hex(::crypto::sm3_digest(sm2_concat_za_message(*z, message))), sm2_vectors::kE);

    // nonces 0 and n are out of range and drawn again
    ctest::FixedRandom nonces({Bytes(32, 0), kN, kK});
    auto sig = sm2_sign(pair.private_key, std::nullopt, message);
    ASSERT_TRUE(sig);
    // Nothing left means that all three draws were taken: 0 and n were turned down and kK made the
    // signature.
    EXPECT_EQ(nonces.left(), 0u);
    EXPECT_EQ(to_hex(sig->r), kR);
    EXPECT_EQ(to_hex(sig->s), kS);
    // Leaving the ID out must give the same result as naming the default ID in the next line.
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
    // The public key must be d·G, here computed by the general point multiplication.
    EXPECT_TRUE(sm2_point_equal(a->public_key.point, sm2_mul_point(sm2_point_generator(), a->private_key.d)));

    const Sm2KeyPair pair = example_key();
    // The ID length is hashed as a 16-bit count of bits. 8191 bytes make 65528, which fits, while
    // 8192 make 65536, one more than the field can hold.
    EXPECT_TRUE(sm2_compute_za(Bytes(8191, 'i'), pair.public_key));
    auto too_long = sm2_compute_za(Bytes(8192, 'i'), pair.public_key);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(sm2_error_text(too_long.error()), "ID is too long");
    // an empty ID hashes ENTL 00 00 followed directly by a
    Bytes by_hand = hex("0000 FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC");
    // What follows a in the hash: b, the generator's x and y, then the public key's coordinates.
    Bytes rest = hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0" + kPx + kPy);
    by_hand.insert(by_hand.end(), rest.begin(), rest.end());
    EXPECT_EQ(to_hex(*sm2_compute_za({}, pair.public_key)), to_hex(::crypto::sm3_digest(by_hand)));

    // Y is raised by one with X kept, which leaves the curve. Computing Z, signing and verifying
    // each have to refuse this key.
    Sm2PublicKey off_curve = pair.public_key;
    off_curve.point.y = sm2_field_add(off_curve.point.y, sm2_field_one());
    auto bad = sm2_compute_za(default_id(), off_curve);
    ASSERT_FALSE(bad);
    EXPECT_EQ(sm2_error_text(bad.error()), "invalid public key");
    EXPECT_EQ(sm2_sign(Sm2PrivateKey{pair.private_key.d, off_curve}, std::nullopt, bytes_of("m")).error(),
              Sm2ErrorKind::InvalidPublicKey);
    // Both signature values are nonzero and below n, so the refusal can only concern the key.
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
        // The public key is derived from the bad scalar. For 0 that is the point at infinity, yet
        // the error expected is the one for the private key.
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
    // Two 33-byte forms of r: a leading 0 keeps the value and is accepted, a leading 1 adds 2^256
    // and is refused.
    Bytes r33 = r;
    r33.insert(r33.begin(), 0);
    Bytes r_long = r;
    r_long.insert(r_long.begin(), 1);
    Bytes changed(message.begin(), message.end());
    changed[0] ^= 1;
    const Bytes zero(32, 0), n = kN, n1 = add_small(kN, 1), n_m1 = n_minus(hex(std::string(63, '0') + "1"));

    // Two optionals carry meaning: no ID stands for the default one, unlike an ID that is present
    // but empty, and no error means that the signature must be accepted.
    struct Case {
        const char* name;
        std::optional<Bytes> id;
        Bytes message;
        Bytes r, s;
        std::optional<Sm2ErrorKind> error;
    };
    const Bytes msg(message.begin(), message.end());
    const Bytes def(kSm2DefaultUserId.begin(), kSm2DefaultUserId.end());
    // Values from n upwards are refused, not reduced: r = n gives the digest error instead of the
    // zero error, and s = n + 1 does not pass for 1. An empty s reads as zero. r = n − 1 is in
    // range but simply wrong, and r + s = n makes their sum zero modulo n, which the rules forbid.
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
        // The span only points into the case's own ID, which outlives the call. It stays unset
        // when the case has none, so that the default applies.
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
    // r and s are zero as well, so the message expected shows that the digest length is tested
    // before the signature values.
    auto short_digest = sm2_verify_digest(pair.public_key, Bytes(31), zero, zero);
    ASSERT_FALSE(short_digest);
    EXPECT_EQ(sm2_error_text(short_digest.error()), "the length of digest must be 32-bytes");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::ZeroSignature), "the signature is zero, cannot sign");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::InvalidSignatureDigest), "invalid signature digest");
}

}  // namespace
