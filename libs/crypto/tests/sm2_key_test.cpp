// Private and public keys, their raw forms and their DER encodings, with OpenSSL as the oracle for the
// encodings.

#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is how OpenSSL reads a SEC1 key without parameters
#include <gtest/gtest.h>

#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include "codec/der.hpp"
#include "crypto/sm2/key.hpp"
#include "sm2_test_support.hpp"

using namespace crypto;
using namespace crypto::sm2;
using namespace sm2_test;

namespace {

const BigInt kN = CurveParams::sm2p256v1().n;
const Bytes kD = hex("3945208F 7B2144B1 3F36E38A C6D39F95 88939369 2860B51A 42FB81EF 4DF7C5B8");
// AlgorithmIdentifier: a SEQUENCE of the EC public key OID and the SM2 curve OID. Its length 0x13
// is 19, that is 9 bytes for the first element and 10 for the second.
const Bytes kAlgorithm = hex("3013 0607 2A8648CE3D0201 0608 2A811CCF5501822D");

Bytes be32(const BigInt& v) { return *v.to_fixed_bytes(32); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A DER element with the given tag byte and contents (short or long lengths as needed).
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    // DER demands the shortest length form: 66 content bytes give the single byte 42, 135 give 81
    // 87, and 256 give 82 01 00. Two length bytes are the most written here, so content must stay
    // within 65535 bytes.
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// DER integers are signed, so a value with its top bit set needs a zero byte in front: 0x80
// becomes 02 02 00 80, where 02 01 80 would read as -128.
Bytes integer(std::uint8_t v) { return v & 0x80 ? Bytes{0x02, 0x02, 0x00, v} : Bytes{0x02, 0x01, v}; }
Bytes octets(const Bytes& b) { return tlv(0x04, b); }
// The first content byte of a BIT STRING counts the unused bits at its end; whole bytes leave
// none.
Bytes bits(const Bytes& b) { return tlv(0x03, cat({Bytes{0x00}, b})); }
// The identifier goes through the codec's own writer, whose result is dereferenced unchecked, so
// dotted must be a well-formed OID.
Bytes oid(const char* dotted) {
    codec::der::Writer w;
    w.write_oid(dotted);
    return *w.finish();
}
Bytes algorithm(const char* alg, const Bytes& params) { return seq({oid(alg), params}); }

// Copies the secret out of its SecureBytes holder into an ordinary vector so that it can be
// compared and printed by the tests.
Bytes raw(const PrivateKey& k) {
    const codec::SecureBytes b = private_key_to_bytes(k);
    return Bytes(b.begin(), b.end());
}
PrivateKey key_of(std::uint64_t d) { return *private_key_from_scalar(BigInt::from_u64(d)); }
// The first dereference unwraps the result, the second follows the pointer to the public key
// cached inside k. The bytes returned are a copy and may outlive k.
Bytes point_of(const PrivateKey& k) { return public_key_to_uncompressed_sec1(**derive_public_key(k)); }
// The SEC1 layout: version, d as an OCTET STRING, then optionally the public key under the context
// tag [1], written A1. pub_bits must already be a complete BIT STRING element, as bits() builds
// it; without it the field is left out altogether. The version and d are not checked, which lets
// the tests build structures the reader must refuse.
Bytes ec_private_key(std::uint8_t version, const Bytes& d, std::optional<Bytes> pub_bits) {
    return pub_bits ? seq({integer(version), octets(d), tlv(0xA1, *pub_bits)}) : seq({integer(version), octets(d)});
}

BigInt openssl_private_scalar(EVP_PKEY* key) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns.
    // BN_bn2binpad pads on the left to 32 bytes, so a scalar with leading zero bytes still fills
    // the buffer correctly, and BN_clear_free wipes the number before releasing it.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn), 1);
    Bytes b(32);
    BN_bn2binpad(bn, b.data(), 32);
    BN_clear_free(bn);
    return BigInt::from_bytes(b);
}

}  // namespace

TEST(Sm2Key, PrivateKeyFromBytes) {
    struct Case {
        const char* name;
        Bytes input;
        const char* error;
    };
    Bytes one(32, 0);
    one[31] = 1;
    // The upper bound is n - 2, not n - 1, because signing needs the inverse of 1 + d: with d = n
    // - 1 that sum is 0 modulo n and has no inverse. An empty error string marks an input that is
    // accepted.
    const Case cases[] = {
        {"31 bytes", Bytes(31, 1), "invalid private key: invalid private key length: expected 32, got 31"},
        {"33 bytes", Bytes(33, 1), "invalid private key: invalid private key length: expected 32, got 33"},
        {"empty", Bytes(), "invalid private key: invalid private key length: expected 32, got 0"},
        {"zero", Bytes(32, 0), "invalid private key: private key must be in range [1, n-2]"},
        {"n - 1", be32(kN - BigInt::from_u64(1)), "invalid private key: private key must be in range [1, n-2]"},
        {"n", be32(kN), "invalid private key: private key must be in range [1, n-2]"},
        {"all ones", Bytes(32, 0xFF), "invalid private key: private key must be in range [1, n-2]"},
        {"n - 2", be32(kN - BigInt::from_u64(2)), ""},
        {"one", one, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = private_key_from_bytes(c.input);
        if (*c.error) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().display(), c.error);
        } else {
            ASSERT_TRUE(key);
            EXPECT_EQ(raw(*key), c.input);
        }
    }
    // A negative scalar is refused, not reduced to n - 5. The byte form cannot express this case,
    // as its octets read as an unsigned number.
    EXPECT_FALSE(private_key_from_scalar(BigInt::from_i64(-5)));
    // With d = 1 the public key is 1·G, the generator itself.
    EXPECT_EQ(public_key_to_uncompressed_sec1(**derive_public_key(key_of(1))),
              encode_uncompressed_point(AffinePoint::generator()));
}

// The SEC1 field takes d in octets of any length: each value behind 0 to 40 zero bytes, and behind a
// non-zero byte, is accepted exactly when the integer it reads as lies in [1, n − 2].
TEST(Sm2Key, ScalarOctetsOfAnyLength) {
    const BigInt one = BigInt::from_u64(1);
    const BigInt values[] = {BigInt(), one, BigInt::from_u64(0xFF), BigInt::from_bytes(kD), kN - BigInt::from_u64(2),
                             kN - one, kN, *BigInt::from_hex(std::string(64, 'F'))};
    for (const BigInt& v : values) {
        const Bytes minimal = v.magnitude_bytes();
        // Up to 40 zero bytes take the field well past 32 bytes, so a reader that judged by length
        // instead of by value would fail here.
        for (std::size_t zeros = 0; zeros <= 40; ++zeros) {
            // With a lead of 1 the zeros are no longer padding but raise the value: 1 behind two
            // zeros reads as 01 00 00 01, or 65537. That row stays in range up to 30 zeros; with
            // 31 the lead byte is worth 2^256 and the key is refused.
            for (const std::uint8_t lead : {std::uint8_t{0}, std::uint8_t{1}}) {
                Bytes octets = cat({Bytes(zeros, 0), minimal});
                if (lead) octets.insert(octets.begin(), lead);
                SCOPED_TRACE(to_hex(octets));
                // The expected verdict comes from the integer alone, so neither the length nor the
                // leading zeros play a part in it.
                const BigInt d = BigInt::from_bytes(octets);
                const bool in_range = d >= one && d <= kN - BigInt::from_u64(2);
                auto key = sec1_private_key_from_der(ec_private_key(1, octets, std::nullopt));
                ASSERT_EQ(key.has_value(), in_range);
                if (in_range) {
                    // However long the input was, the key gives d back as exactly 32 bytes.
                    EXPECT_EQ(raw(*key), be32(d));
                } else {
                    EXPECT_EQ(key.error().display(), "invalid private key: private key must be in range [1, n-2]");
                }
                EXPECT_EQ(private_key_from_scalar(d).has_value(), in_range);
            }
        }
    }
}

TEST(Sm2Key, CachedValues) {
    PrivateKey key = key_of(12345);
    // The public key is not computed when the key is made; the first derive_public_key stores it
    // in the key and returns a pointer to the stored value, which is why later calls must yield
    // the same address.
    EXPECT_EQ(key.cached_public_key(), nullptr);
    const PublicKey* first = *derive_public_key(key);
    EXPECT_EQ(*derive_public_key(key), first);  // the second call reuses the cache
    EXPECT_EQ(key.cached_public_key(), first);

    PrivateKey top = *private_key_from_scalar(kN - BigInt::from_u64(2));
    // With d = n - 2, 1 + d is n - 1, which stands for -1 and is its own inverse.
    EXPECT_EQ((*inverse_one_plus_d(top))->to_integer(), kN - BigInt::from_u64(1));
    // d = 1: the inverse of 2, which is (n + 1) / 2
    PrivateKey d1 = key_of(1);
    const Scalar half = **inverse_one_plus_d(d1);
    // BigInt addition does not reduce, so twice the half is n + 1 as a plain integer, not 1.
    EXPECT_EQ(half.to_integer() + half.to_integer(), kN + BigInt::from_u64(1));

    // copies keep their own caches; threads racing on an empty cache all see one stored value
    PrivateKey copy = key;
    // The copy was made after the derivation and carries the value along, but in storage of its
    // own: equal contents, different address. A shared pointer here would tie the copy to the
    // lifetime of the original.
    EXPECT_NE(copy.cached_public_key(), first);
    EXPECT_EQ(*copy.cached_public_key(), *first);
    PrivateKey fresh = key_of(777);
    // Each thread writes its own slot, so the vector needs no lock, and the slots are read only
    // after every thread has been joined. Equal pointers show that even if several threads compute
    // the inverse, they all return the one that was stored; fresh must outlive the threads.
    std::vector<const Scalar*> inverses(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inverses.size(); ++i)
        threads.emplace_back([&, i] { inverses[i] = *inverse_one_plus_d(fresh); });
    for (auto& t : threads) t.join();
    for (const Scalar* s : inverses) EXPECT_EQ(s, inverses[0]);

    auto generated = generate_private_key();
    ASSERT_TRUE(generated);
    EXPECT_NE(raw(*generated), Bytes(32, 0));
}

TEST(Sm2Key, PublicKeys) {
    const AffinePoint g = AffinePoint::generator();
    EXPECT_TRUE(public_key_from_point(g));
    // Adding 1 to y keeps both coordinates in the field but leaves the curve, so it is the
    // equation that refuses this point and not a range check.
    auto off = public_key_from_point(AffinePoint{g.x, g.y.add(FieldElement::from_u64(1))});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().display(), "invalid public key: point not on curve");
    // The two SEC1 readers are not interchangeable: the plain one takes the 65-byte form and the
    // compressed one the 33-byte form. Each refuses the other's input by its length.
    EXPECT_EQ(public_key_from_sec1(encode_compressed_point(g)).error().display(),
              "invalid parameter: invalid uncompressed point length");
    EXPECT_EQ(public_key_from_compressed_sec1(encode_uncompressed_point(g)).error().display(),
              "invalid parameter: invalid compressed point length");
    // The identity has no affine coordinates, so it cannot become a public key.
    EXPECT_EQ(public_key_from_projective(ProjectivePoint::identity()).error().display(),
              "invalid public key: point is infinity");
    PrivateKey key = key_of(99);
    const PublicKey& pub = **derive_public_key(key);
    EXPECT_EQ(*public_key_from_sec1(public_key_to_uncompressed_sec1(pub)), pub);
    EXPECT_EQ(*public_key_from_compressed_sec1(public_key_to_compressed_sec1(pub)), pub);
    // 99·G computed directly must be the same key as the one derived from d = 99.
    EXPECT_EQ(*public_key_from_projective(scalar_mul_base(Scalar::from_u64(99))), pub);
}

TEST(Sm2Key, EncodingsMatchOpenSsl) {
    PrivateKey key = *private_key_from_bytes(kD);
    const Bytes point = point_of(key);
    auto spki = public_key_to_spki_der(**derive_public_key(key));
    auto sec1 = sec1_private_key_to_der(key);
    auto pkcs8 = pkcs8_private_key_to_der(key);
    ASSERT_TRUE(spki && sec1 && pkcs8);
    // The expected bytes are assembled by hand. The outer length 0x59 is 89: 21 bytes of algorithm
    // and 68 of BIT STRING, the latter being tag, length, the zero byte for unused bits and the
    // 65-byte point.
    EXPECT_EQ(*spki, cat({hex("3059"), kAlgorithm, hex("034200"), point}));
    // Length 0x6B is 107: 3 bytes of version, 34 of private key and 70 for the tagged public key,
    // making 109 with the header. The optional curve parameters are not written.
    EXPECT_EQ(Bytes(sec1->begin(), sec1->end()), cat({hex("306B020101 0420"), kD, hex("A144 034200"), point}));
    // 81 87 is a length of 135: 3 bytes of version, 21 of algorithm, and the 109-byte SEC1
    // structure behind a two-byte OCTET STRING header. With its own three-byte header the whole is
    // 138 bytes.
    EXPECT_EQ(Bytes(pkcs8->begin(), pkcs8->end()),
              cat({hex("308187 020100"), kAlgorithm, hex("046D"), Bytes(sec1->begin(), sec1->end())}));

    // OpenSSL reads ours and writes the same PKCS#8 and SubjectPublicKeyInfo bytes
    Pkey theirs = openssl_private_key(Bytes(pkcs8->begin(), pkcs8->end()));
    ASSERT_TRUE(theirs);
    // A null out makes the i2d functions allocate the buffer, which then has to be released with
    // OPENSSL_free.
    unsigned char* out = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(theirs.get());
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    EXPECT_EQ(Bytes(out, out + len), Bytes(pkcs8->begin(), pkcs8->end()));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    // This has to be null again before the next i2d call; otherwise OpenSSL would write through
    // the pointer just freed.
    out = nullptr;
    len = i2d_PUBKEY(theirs.get(), &out);
    EXPECT_EQ(Bytes(out, out + len), *spki);
    OPENSSL_free(out);

    // SEC1: OpenSSL writes 121 bytes with the curve parameters; we read them, and it reads our 109
    out = nullptr;
    len = i2d_PrivateKey(theirs.get(), &out);
    const Bytes their_sec1(out, out + len);
    OPENSSL_free(out);
    // The 12 bytes beyond our 109 are the curve OID, 10 bytes long, inside a two-byte [0] header.
    EXPECT_EQ(their_sec1.size(), 121u);
    auto back = sec1_private_key_from_der(their_sec1);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(raw(*back), kD);
    // without parameters in the structure, OpenSSL reads it into a key that already has the SM2 group
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_sm2);
    // d2i moves the pointer it is given past the bytes it has read, so it gets a copy and not the
    // vector's own data pointer.
    const unsigned char* p = sec1->data();
    ASSERT_NE(d2i_ECPrivateKey(&ec, &p, static_cast<long>(sec1->size())), nullptr);
    Bytes their_d(32);
    BN_bn2binpad(EC_KEY_get0_private_key(ec), their_d.data(), 32);
    EXPECT_EQ(their_d, kD);
    unsigned char* pub = nullptr;
    len = i2o_ECPublicKey(ec, &pub);
    EXPECT_EQ(Bytes(pub, pub + len), point);
    OPENSSL_free(pub);
    EC_KEY_free(ec);

    // keys generated on OpenSSL's side read back here
    Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    out = nullptr;
    info = EVP_PKEY2PKCS8(generated.get());
    len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    auto read = pkcs8_private_key_from_der(Bytes(out, out + len));
    ASSERT_TRUE(read) << read.error().display();
    // The scalar is fetched from OpenSSL as a number, so this comparison does not depend on either
    // side's PKCS#8 code.
    EXPECT_EQ(private_key_scalar(*read).to_integer(), openssl_private_scalar(generated.get()));
    auto reencoded = pkcs8_private_key_to_der(*read);
    // Still needs the PKCS#8 buffer, which is why out is released only on the next line and not
    // straight after the read.
    EXPECT_EQ(Bytes(reencoded->begin(), reencoded->end()), Bytes(out, out + len));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    out = nullptr;
    len = i2d_PUBKEY(generated.get(), &out);
    auto their_pub = public_key_from_spki_der(Bytes(out, out + len));
    ASSERT_TRUE(their_pub);
    // The public half comes from OpenSSL's own encoding and ours is derived from the private
    // scalar, so the two sides must agree on the multiplication as well.
    EXPECT_EQ(*their_pub, **derive_public_key(*read));
    OPENSSL_free(out);
}

TEST(Sm2Key, SubjectPublicKeyInfoErrors) {
    PrivateKey key = key_of(1);
    const Bytes point = point_of(key);
    const Bytes good = *public_key_to_spki_der(**derive_public_key(key));
    EXPECT_EQ(*public_key_from_spki_der(good), **derive_public_key(key));
    Bytes trailing = good;
    // Bytes after the outer SEQUENCE are tolerated, whereas an additional field inside it is
    // refused, as the last case below shows.
    trailing.push_back(0);
    EXPECT_TRUE(public_key_from_spki_der(trailing));

    struct Case {
        const char* name;
        Bytes der;
        const char* error;  // a prefix of the display text
    };
    // The algorithm is judged before the point: the first four rows carry a good point and differ
    // from a valid key only in the algorithm part. The compressed row has the right algorithm but
    // a 33-byte point, which the uncompressed reader refuses. In the row that is not DER, the
    // header promises three bytes and two follow.
    const Case cases[] = {
        {"rsaEncryption", seq({algorithm("1.2.840.113549.1.1.1", hex("0500")), bits(point)}),
         "invalid public key: algorithm mismatch: not an EC public key"},
        {"P-256", seq({algorithm("1.2.840.10045.2.1", oid("1.2.840.10045.3.1.7")), bits(point)}),
         "invalid public key: EC key parameters do not indicate SM2 curve"},
        {"NULL parameters", seq({algorithm("1.2.840.10045.2.1", hex("0500")), bits(point)}),
         "invalid public key: invalid curve parameters"},
        {"no parameters", seq({seq({oid("1.2.840.10045.2.1")}), bits(point)}),
         "invalid public key: missing parameters: curve OID required"},
        {"compressed point", seq({kAlgorithm, bits(encode_compressed_point(AffinePoint::generator()))}),
         "invalid parameter: invalid uncompressed point length"},
        {"not DER", hex("3003 0201"), "ASN.1 decoding error: X.509 decoding failed: "},
        {"extra field", seq({kAlgorithm, bits(point), integer(1)}), "ASN.1 decoding error: X.509 decoding failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = public_key_from_spki_der(c.der);
        ASSERT_FALSE(r);
        // Only the start is compared, since what follows the colon in a decoding error is the
        // codec's own text.
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
}

TEST(Sm2Key, Sec1AndPkcs8Errors) {
    PrivateKey key = key_of(2);
    const Bytes d2 = be32(BigInt::from_u64(2));
    const Bytes point = point_of(key);
    const Bytes g_point = encode_uncompressed_point(AffinePoint::generator());
    auto sec1 = sec1_private_key_to_der(key);
    ASSERT_EQ(sec1->size(), 109u);
    auto read = sec1_private_key_from_der(*sec1);
    ASSERT_TRUE(read);
    // A key read from a structure that includes its public key comes back with the cache already
    // filled, so no derivation is left for the first use.
    EXPECT_NE(read->cached_public_key(), nullptr);

    struct Case {
        const char* name;
        Bytes der;
        const char* error;  // empty: accepted; else a prefix of the display text
    };
    // every accepted structure here holds d = 2
    auto run = [](std::span<const Case> cases, auto decode) {
        // A failed ASSERT returns from this lambda only: the remaining rows of that table are
        // skipped, but the test goes on to the next table.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = decode(c.der);
            if (*c.error) {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
            } else {
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(private_key_scalar(*r), Scalar::from_u64(2));
            }
        }
    };
    // The embedded public key must equal the 65-byte encoding of the derived one; the compressed
    // form of the right point counts as a mismatch. The 31-byte row drops the leading zero of d,
    // which leaves the integer at 2. The row with parameters puts a NULL where a curve would be
    // named and is still accepted.
    const Case sec1_cases[] = {
        {"version 0", ec_private_key(0, d2, bits(point)), "invalid private key: invalid SEC1 version: expected 1, got 0"},
        {"version 2", ec_private_key(2, d2, bits(point)), "invalid private key: invalid SEC1 version: expected 1, got 2"},
        {"no public key", ec_private_key(1, d2, std::nullopt), ""},
        {"public key of another key", ec_private_key(1, d2, bits(g_point)),
         "invalid private key: public key in SEC1 structure does not match private key"},
        {"compressed public key",
         ec_private_key(1, d2, bits(encode_compressed_point(*decode_uncompressed_point(point)))),
         "invalid private key: public key in SEC1 structure does not match private key"},
        {"31-byte private key", ec_private_key(1, Bytes(d2.begin() + 1, d2.end()), bits(point)), ""},
        {"empty private key", ec_private_key(1, {}, std::nullopt), "invalid private key: private key must be in range [1, n-2]"},
        {"private key n - 1", ec_private_key(1, be32(kN - BigInt::from_u64(1)), std::nullopt),
         "invalid private key: private key must be in range [1, n-2]"},
        {"parameters not examined", seq({integer(1), octets(d2), tlv(0xA0, hex("0500")), tlv(0xA1, bits(point))}), ""},
        {"not DER", hex("3003 020101"), "ASN.1 decoding error: SEC1 decoding failed: "},
        {"extra field", seq({integer(1), octets(d2), integer(5)}), "ASN.1 decoding error: SEC1 decoding failed: "},
    };
    run(sec1_cases, sec1_private_key_from_der);

    const Bytes inner(sec1->begin(), sec1->end());
    auto pkcs8 = [&](const Bytes& version, const Bytes& alg, const Bytes& key_octets) {
        return seq({version, alg, octets(key_octets)});
    };
    // Versions that do not fit one unsigned byte. Cut down to a byte, 256 would turn into 0 and be
    // accepted, so both must be refused as invalid before any narrowing.
    const Bytes int256 = hex("02020100"), minus1 = hex("0201FF");
    // Versions 0 and 1 pass. Two ways of naming the algorithm are accepted: the EC OID with the
    // SM2 curve as its parameter, or the curve OID by itself, whose parameters are then not
    // examined. The key octets must hold a SEC1 structure, so a bare 32-byte scalar fails in the
    // SEC1 decoder, and a trailing [0] attributes field is skipped.
    const Case pkcs8_cases[] = {
        {"version 0", pkcs8(integer(0), kAlgorithm, inner), ""},
        {"version 1", pkcs8(integer(1), kAlgorithm, inner), ""},
        {"version 2", pkcs8(integer(2), kAlgorithm, inner), "invalid private key: unsupported PKCS8 version: 2"},
        {"version 256", pkcs8(int256, kAlgorithm, inner), "invalid private key: invalid PKCS8 version"},
        {"version -1", pkcs8(minus1, kAlgorithm, inner), "invalid private key: invalid PKCS8 version"},
        {"curve identifier as algorithm", pkcs8(integer(0), seq({oid("1.2.156.10197.1.301")}), inner), ""},
        {"curve identifier with parameters", pkcs8(integer(0), algorithm("1.2.156.10197.1.301", hex("0500")), inner), ""},
        {"P-256", pkcs8(integer(0), algorithm("1.2.840.10045.2.1", oid("1.2.840.10045.3.1.7")), inner),
         "invalid private key: EC key parameters do not indicate SM2 curve"},
        {"EC without parameters", pkcs8(integer(0), seq({oid("1.2.840.10045.2.1")}), inner),
         "invalid private key: EC key parameters do not indicate SM2 curve"},
        {"RSA", pkcs8(integer(0), algorithm("1.2.840.113549.1.1.1", hex("0500")), inner),
         "invalid private key: algorithm mismatch: not an SM2 private key"},
        {"raw scalar inside", pkcs8(integer(0), kAlgorithm, d2), "ASN.1 decoding error: SEC1 decoding failed: "},
        {"attributes ignored", seq({integer(0), kAlgorithm, octets(inner), tlv(0xA0, hex("3000"))}), ""},
        {"not DER", hex("30"), "ASN.1 decoding error: PKCS8 decoding failed: "},
    };
    run(pkcs8_cases, pkcs8_private_key_from_der);
    auto good = pkcs8_private_key_to_der(key);
    ASSERT_EQ(good->size(), 138u);
    Bytes trailing(good->begin(), good->end());
    // As with the public key form, a byte after the outer SEQUENCE does not make the read fail.
    trailing.push_back(0x00);
    EXPECT_TRUE(pkcs8_private_key_from_der(trailing));
}
