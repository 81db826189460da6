/*
 * Pins the tables that tie algorithm and content type names, enum values, length limits and object
 * identifiers together. Names are parsed to enumerators, enumerators are mapped to dotted
 * identifiers, and cipher identifiers are parsed back again. Failed lookups give Unknown or the
 * one-arc identifier {0}, while length checks return an expected whose error text is compared word
 * for word. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "crypto/names.hpp"

using namespace crypto;

TEST(Names, Parsers) {
    EXPECT_EQ(hash_algorithm_from_name("MD5"), HashAlgorithm::Md5);
    EXPECT_EQ(hash_algorithm_from_name("SM3_SM2"), HashAlgorithm::Sm3Sm2);
    // The casts to int fix the numeric values as well as the names, so reordering or inserting
    // enumerators fails here even when the parsers still agree with the enum.
    EXPECT_EQ(static_cast<int>(hash_algorithm_from_name("SM3")), 6);
    EXPECT_EQ(static_cast<int>(mac_algorithm_from_name("HMAC_SM3")), 6);
    EXPECT_EQ(static_cast<int>(mac_algorithm_from_name("SM4_CMAC")), 8);
    EXPECT_EQ(static_cast<int>(cipher_algorithm_from_name("SM4_GCM")), 13);
    EXPECT_EQ(cipher_algorithm_from_name("AES128_ECB"), CipherAlgorithm::Aes128Ecb);
    EXPECT_EQ(parse_content_type("SM2SignedAndEnvelopedData"), ContentType::Sm2SignedAndEnvelopedData);
    EXPECT_EQ(static_cast<int>(parse_content_type("CompressedData")), 11);
    // Exact matches only.
    for (const char* text : {"", "sm3", "SM3 ", " SM3", "SM", "SM3_SM2_"}) {
        EXPECT_EQ(hash_algorithm_from_name(text), HashAlgorithm::Unknown) << text;
    }
    EXPECT_EQ(mac_algorithm_from_name(""), MacAlgorithm::Unknown);
    EXPECT_EQ(cipher_algorithm_from_name("SM4_ecb"), CipherAlgorithm::Unknown);
    EXPECT_EQ(parse_content_type("data"), ContentType::Unknown);
}

TEST(Names, LengthChecks) {
    // The GCM mode is held to 16 bytes like CBC, so a 12-byte IV is refused. The ECB modes ignore
    // the length altogether, which is why 0 and 3 both pass.
    EXPECT_EQ(cipher_check_iv_length(CipherAlgorithm::Sm4Gcm, 12).error(), "iv len must be 16");
    EXPECT_TRUE(cipher_check_iv_length(CipherAlgorithm::Sm4Ecb, 0));
    EXPECT_TRUE(cipher_check_iv_length(CipherAlgorithm::Aes256Ecb, 3));
    EXPECT_TRUE(cipher_check_iv_length(CipherAlgorithm::Sm4Cbc, 16));
    // Unknown is not waved through: it falls under the 16-byte rule, here and in the MAC check
    // below.
    EXPECT_EQ(cipher_check_iv_length(CipherAlgorithm::Unknown, 8).error(), "iv len must be 16");
    EXPECT_EQ(cipher_check_key_length(CipherAlgorithm::Aes256Cbc, 16).error(), "key len 16, must be 32");
    EXPECT_EQ(cipher_check_key_length(CipherAlgorithm::Sm4Ecb, 32).error(), "key len 32, must be 16");
    EXPECT_TRUE(cipher_check_key_length(CipherAlgorithm::Aes128Cfb, 16));
    // An HMAC key may have a length such as 3 and needs no IV, whereas the CMAC key must be
    // exactly 16 bytes.
    EXPECT_TRUE(mac_check_key_length(MacAlgorithm::HmacSm3, 3));
    EXPECT_TRUE(mac_check_iv_length(MacAlgorithm::HmacSha1, 0));
    EXPECT_EQ(mac_check_key_length(MacAlgorithm::Sm4Cmac, 15).error(), "key len must be 16");
    EXPECT_EQ(mac_check_iv_length(MacAlgorithm::Unknown, 0).error(), "iv len must be 16");
}

TEST(Names, Identifiers) {
    EXPECT_EQ(oid_to_string(content_type_oid(ContentType::Sm2EnvelopedData)), "1.2.156.10197.6.1.4.2.3");
    EXPECT_EQ(oid_to_string(content_type_oid(ContentType::Data)), "1.2.840.113549.1.7.1");
    for (auto t : {ContentType::DigestData, ContentType::EncryptedData, ContentType::CompressedData, ContentType::Unknown})
        EXPECT_EQ(content_type_oid(t), ObjectIdentifier{0});
    EXPECT_EQ(oid_to_string(cipher_algorithm_oid(CipherAlgorithm::Sm4Gcm)), "1.2.156.10197.1.104.8");
    EXPECT_EQ(cipher_algorithm_oid(CipherAlgorithm::Unknown), ObjectIdentifier{0});

    // Every cipher's identifier parses back to it.
    for (int v = 1; v <= 13; ++v) {
        const auto alg = static_cast<CipherAlgorithm>(v);
        EXPECT_EQ(parse_cipher_algorithm(cipher_algorithm_oid(alg)), alg) << v;
    }
    // Literal arcs anchor the round trip above, which would also pass if both directions shared
    // the same wrong table.
    EXPECT_EQ(parse_cipher_algorithm({2, 16, 840, 1, 101, 3, 4, 1, 42}), CipherAlgorithm::Aes256Cbc);
    EXPECT_EQ(parse_cipher_algorithm({1, 2, 156, 10197, 1, 104, 5}), CipherAlgorithm::Unknown);
    // The {0} returned for Unknown must not parse back to a real cipher.
    EXPECT_EQ(parse_cipher_algorithm({0}), CipherAlgorithm::Unknown);

    // A scheme of "0" is the text form of {0}, meaning that the kind has no scheme identifier.
    struct Case { SignedDataKind kind; const char* signature; const char* digest; const char* scheme; };
    const Case cases[] = {
        {SignedDataKind::Sm2Sm3, "1.2.156.10197.1.301.1", "1.2.156.10197.1.401", "0"},
        {SignedDataKind::RsaSm3, "1.2.840.113549.1.1.1", "1.2.156.10197.1.401", "0"},
        {SignedDataKind::RsaSha1, "1.2.840.113549.1.1.5", "1.3.14.3.2.26", "1.2.840.113549.1.1.5"},
        {SignedDataKind::RsaSha256, "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
        {SignedDataKind::Sm2Sm3Gm, "1.2.156.10197.1.301.1", "1.2.156.10197.1.401.1", "1.2.156.10197.1.401"},
        {SignedDataKind::Sm2Sm3GmScheme, "1.2.156.10197.1.301.1", "1.2.156.10197.1.401", "1.2.156.10197.1.501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(oid_to_string(signature_algorithm_oid(c.kind)), c.signature);
        EXPECT_EQ(oid_to_string(digest_algorithm_oid(c.kind)), c.digest);
        EXPECT_EQ(oid_to_string(signature_scheme_oid(c.kind)), c.scheme);
    }
}
