// SM2 key forms: exact bytes, the lenient readers, their refusals, and agreement with OpenSSL.

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "codec/der.hpp"
#include "client_crypto/sm2/p256_ecc.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::hex;
using ctest::to_hex;
namespace der = codec::der;

// Pins the byte layout of SM2 public and private keys and tests how far the readers bend. Two
// builders write SubjectPublicKeyInfo and SEC1 records field by field, so a test can spoil one
// field and keep the rest valid. The expected messages show at which level a record fails: its
// structure, its algorithm identifiers or the key value itself. At the end, freshly generated keys
// pass through OpenSSL, whose encodings must match byte for byte or read back as the same key.
const std::string kAlgorithm = "301306072A8648CE3D020106082A811CCF5501822D";
const Bytes kD = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");

Sm2PrivateKey example_key() { return *sm2_keypair_from_bytes(kD); }

// Each argument can be made wrong on its own. Without a curve OID the algorithm sequence holds no
// parameters, and the unused-bit count is written as given, without regard to the bits.
Bytes spki(std::optional<std::string_view> curve_oid, const Bytes& bits, std::uint8_t unused = 0,
           std::string_view algorithm = "1.2.840.10045.2.1") {
    der::Writer w;
    auto seq = w.begin_sequence();
    auto alg = w.begin_sequence();
    w.write_oid(algorithm);
    if (curve_oid) w.write_oid(*curve_oid);
    // The inner sequence has to be closed before the BIT STRING is written, or the key would land
    // inside the algorithm identifier.
    w.end(alg);
    // a BIT STRING whose unused bits happen to be zero, so any count is representable
    Bytes content{unused};
    content.insert(content.end(), bits.begin(), bits.end());
    w.write_tlv(der::tags::BitString, content);
    w.end(seq);
    return *w.finish();
}

// Builds the record without the optional curve parameters. The length of d and the version are not
// checked here, so short, long and invalid keys can be produced.
Bytes sec1(std::int64_t version, const Bytes& d, std::optional<Bytes> public_bits) {
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(version);
    w.write_octet_string(d);
    if (public_bits) {
        // The public key sits inside an explicit context tag 1, which wraps a complete BIT STRING.
        auto pub = w.begin(der::context(1));
        w.write_bit_string(*public_bits);
        w.end(pub);
    }
    w.end(seq);
    return *w.finish();
}

std::string error_text(const codec::Error& e) { return e.message; }

TEST(Sm2KeyDer, PublicKeyForms) {
    // The generator is the public key for d = 1, a valid point that needs no key generation.
    const Sm2PublicKey g{sm2_point_generator()};
    auto der = sm2_public_key_to_spki_der(g);
    ASSERT_TRUE(der);
    // 91 = 2 bytes of outer header + 21 of algorithm identifier + 68 of BIT STRING, the last being
    // tag, length, unused-bit count and a 65-byte point.
    ASSERT_EQ(der->size(), 91u);
    EXPECT_EQ(to_hex(*der), "3059" + kAlgorithm + "034200" + to_hex(sm2_encode_point(g.point, false)));
    auto back = sm2_public_key_from_spki_der(*der);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sm2_point_equal(back->point, g.point));

    // The writer emits the uncompressed form, but the reader also takes a compressed point and
    // recovers the same y.
    const Bytes compressed = sm2_encode_point(g.point, true);
    auto from_compressed = sm2_public_key_from_spki_der(spki("1.2.156.10197.1.301", compressed));
    ASSERT_TRUE(from_compressed);
    EXPECT_TRUE(sm2_point_equal(from_compressed->point, g.point));

    Bytes off_curve = sm2_encode_point(g.point, false);
    // Byte 64 is the last one of y, so the prefix and the length stay correct and only the curve
    // equation fails.
    off_curve[64] ^= 1;
    struct Case {
        const char* name;
        Bytes der;
        std::string message;
    };
    const Bytes point = sm2_encode_point(g.point, false);
    // Each record departs from a valid one in a single place. Wrong or absent OIDs share one
    // message, a nonzero unused-bit count fails as a BIT STRING, and a bad point counts as
    // malformed key data.
    const Case cases[] = {
        {"P-256 curve", spki("1.2.840.10045.3.1.7", point), "algorithm identifier mismatch"},
        {"no parameters", spki(std::nullopt, point), "algorithm identifier mismatch"},
        {"RSA algorithm", spki("1.2.156.10197.1.301", point, 0, "1.2.840.113549.1.1.1"), "algorithm identifier mismatch"},
        {"unused bits", spki("1.2.156.10197.1.301", point, 1), "invalid BIT STRING value"},
        {"off the curve", spki("1.2.156.10197.1.301", off_curve), "key data malformed"},
        {"no point", spki("1.2.156.10197.1.301", hex("04")), "key data malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_public_key_from_spki_der(c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.message);
    }
    // An empty SEQUENCE is well formed itself, so the error arises when the first field is looked
    // for inside it.
    EXPECT_EQ(sm2_public_key_from_spki_der(hex("3000")).error().kind, codec::ErrorKind::Truncated);

    // raw point bytes and hex
    EXPECT_EQ(sm2_public_key_from_point_bytes(off_curve).error(), Sm2ErrorKind::InvalidPublicKey);
    EXPECT_TRUE(sm2_public_key_from_point_bytes(compressed));
    // The prefix is 02 because the generator's y is even.
    EXPECT_EQ(sm2_public_key_to_hex(g, true), "02" + codec::hex_encode(compressed).substr(2));
    EXPECT_EQ(sm2_public_key_to_hex(g, false).size(), 130u);
    // Three digits cannot form whole bytes, and the decoder's own description is passed on
    // unchanged. "05" does decode, but is no known point prefix, so it gets the key error.
    auto odd = sm2_public_key_from_hex("041");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), codec::hex_decode("041").error().description());
    EXPECT_EQ(sm2_public_key_from_hex("05").error(), "invalid public key");
    EXPECT_TRUE(sm2_public_key_from_hex(codec::hex_encode(off_curve)));  // not tested against the curve
}

TEST(Sm2KeyDer, PrivateKeyForms) {
    const Sm2PrivateKey key = example_key();
    const Bytes point = sm2_encode_point(key.public_key.point, false);
    auto sec1_der = sm2_keypair_to_sec1_der(key);
    ASSERT_TRUE(sec1_der);
    // 109 = 2 of header + 3 of version + 34 for d + 2 for the context tag + 68 of BIT STRING.
    ASSERT_EQ(sec1_der->size(), 109u);
    EXPECT_EQ(to_hex(*sec1_der), "306B0201010420" + to_hex(kD) + "A144034200" + to_hex(point));
    auto pkcs8 = sm2_private_key_to_pkcs8_der(key);
    ASSERT_TRUE(pkcs8);
    // 138 = 3 of header + 3 of version + 21 of algorithm identifier + 2 of OCTET STRING header +
    // the 109-byte SEC1 record. The content of 135 bytes exceeds 127, so the outer length needs
    // the two-byte form 81 87.
    ASSERT_EQ(pkcs8->size(), 138u);
    EXPECT_EQ(to_hex(*pkcs8), "308187020100" + kAlgorithm + "046D" + to_hex(*sec1_der));
    // Reading takes two steps: the general PKCS#8 record first, then the SM2 key inside it.
    auto record = decode_private_key_info(*pkcs8);
    ASSERT_TRUE(record);
    auto back = sm2_private_key_from_pkcs8_der(*record);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sm2_scalar_equal(back->d, key.d));
    EXPECT_TRUE(sm2_point_equal(back->public_key.point, key.public_key.point));
    EXPECT_EQ(sm2_private_key_to_hex(key), codec::hex_encode(kD));
    auto from_hex = sm2_keypair_from_hex(codec::hex_encode(kD));
    ASSERT_TRUE(from_hex);
    EXPECT_TRUE(sm2_scalar_equal(from_hex->d, key.d));

    // lenient reading: another key's public point is accepted and replaced by d·G; short and long d
    const Bytes other_point = sm2_encode_point(sm2_point_generator(), false);
    auto mismatched = sm2_keypair_from_sec1_der(sec1(1, kD, other_point));
    ASSERT_TRUE(mismatched);
    EXPECT_TRUE(sm2_point_equal(mismatched->public_key.point, key.public_key.point));
    // A 31-byte d is padded with a zero byte in front. Of a 33-byte d the last 32 bytes count, so
    // the leading 77 disappears and the original key comes back.
    Bytes d31(kD.begin() + 1, kD.end()), d33 = kD;
    d33.insert(d33.begin(), 0x77);
    auto short_d = sm2_keypair_from_sec1_der(sec1(1, d31, std::nullopt));
    ASSERT_TRUE(short_d);
    EXPECT_EQ(to_hex(sm2_scalar_to_bytes(short_d->d)), "00" + to_hex(d31));
    auto long_d = sm2_keypair_from_sec1_der(sec1(1, d33, std::nullopt));
    ASSERT_TRUE(long_d);
    EXPECT_TRUE(sm2_scalar_equal(long_d->d, key.d));

    const Bytes n = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    Bytes n_minus_1 = n, n_minus_2 = n;
    // n ends in 23, so taking off 1 or 2 needs no borrow from the next byte.
    n_minus_1[31] -= 1;
    n_minus_2[31] -= 2;
    // n − 2 is the largest private key accepted. For n − 1 the value 1 + d would be zero modulo n,
    // and signing needs its inverse.
    EXPECT_TRUE(sm2_keypair_from_bytes(n_minus_2));
    struct Case {
        const char* name;
        Bytes der;
        std::string message;
    };
    // Failures of range, version and structure all surface as the SEQUENCE error. An unreadable
    // public point has its own message, although a readable point of another key is accepted
    // above.
    const Case cases[] = {
        {"d = 0", sec1(1, Bytes(32, 0), std::nullopt), "invalid SEQUENCE value"},
        {"d = n - 1", sec1(1, n_minus_1, std::nullopt), "invalid SEQUENCE value"},
        {"d = n", sec1(1, n, std::nullopt), "invalid SEQUENCE value"},
        {"version 2", sec1(2, kD, std::nullopt), "invalid SEQUENCE value"},
        {"not DER", hex("0102"), "invalid SEQUENCE value"},
        {"bad public point", sec1(1, kD, hex("0501")), "invalid BIT STRING value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_keypair_from_sec1_der(c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.message);
    }
    EXPECT_EQ(sm2_keypair_from_bytes(n_minus_1).error(), Sm2ErrorKind::InvalidPrivateKey);
    EXPECT_EQ(sm2_keypair_from_hex(codec::hex_encode(n)).error(), "invalid private key");
    EXPECT_EQ(sm2_keypair_from_hex("abc").error(), codec::hex_decode("abc").error().description());

    // PKCS#8 naming another curve
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(0);
    auto alg = w.begin_sequence();
    w.write_oid("1.2.840.10045.2.1");
    w.write_oid("1.2.840.10045.3.1.7");
    w.end(alg);
    w.write_octet_string(*sec1_der);
    w.end(seq);
    EXPECT_EQ(error_text(sm2_private_key_from_pkcs8_der(*w.finish()).error()), "algorithm identifier mismatch");
}

TEST(Sm2KeyDer, AgreesWithOpenSsl) {
    for (int i = 0; i < 4; ++i) {
        auto pair = sm2_generate_keypair();
        ASSERT_TRUE(pair);
        auto pkcs8 = sm2_private_key_to_pkcs8_der(pair->private_key);
        ASSERT_TRUE(pkcs8);
        ctest::Pkey ossl = ctest::openssl_private_key(*pkcs8);
        ASSERT_TRUE(ossl);
        // OpenSSL writes the same PKCS#8 and SubjectPublicKeyInfo bytes
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(ossl.get());
        // A null pointer asks OpenSSL to allocate the output buffer; the caller frees it.
        unsigned char* out = nullptr;
        const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
        EXPECT_EQ(to_hex(std::span(out, static_cast<std::size_t>(len))), to_hex(*pkcs8));
        OPENSSL_free(out);
        PKCS8_PRIV_KEY_INFO_free(info);
        // Has to be null again: otherwise the next call would write through the pointer to the
        // buffer just freed.
        out = nullptr;
        const int spki_len = i2d_PUBKEY(ossl.get(), &out);
        EXPECT_EQ(to_hex(std::span(out, static_cast<std::size_t>(spki_len))),
                  to_hex(*sm2_public_key_to_spki_der(pair->public_key)));
        OPENSSL_free(out);
        // and its 121-byte SEC1 form, with the curve parameters, reads back as the same key
        out = nullptr;
        const int sec1_len = i2d_PrivateKey(ossl.get(), &out);
        // 12 bytes more than the engine's 109: the context tag 0 with its length, and the curve
        // OID of 10 bytes.
        EXPECT_EQ(sec1_len, 121);
        auto read = sm2_keypair_from_sec1_der(std::span(out, static_cast<std::size_t>(sec1_len)));
        // Freed ahead of the assertion, which leaves the test at once on failure.
        OPENSSL_free(out);
        ASSERT_TRUE(read);
        EXPECT_TRUE(sm2_scalar_equal(read->d, pair->private_key.d));
    }
}

}  // namespace
