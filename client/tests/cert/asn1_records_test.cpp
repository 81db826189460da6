/*
 * Checks the certificate and request records at the level of DER bytes. Real fixture certificates
 * are decoded and then altered, either by putting another public key into the decoded record or by
 * flipping bytes before decoding, and build_cert_info has to cope with the result. The encoder for
 * request information is compared with byte strings worked out by hand.
 */
#include <gtest/gtest.h>

#include "cert/asn1_records.hpp"
#include "cert/cert_info.hpp"
#include "cert_test_support.hpp"
#include "codec/der.hpp"

using namespace talv::cert;
using namespace talv::cert::test;
namespace der = codec::der;

namespace {

// Dereferences the parse result unchecked, so it is meant only for fixtures known to be good
// certificates.
codec::Bytes fixture_der(std::string_view name) { return *parse_certificate_text(fixture(name)); }

}  // namespace

// The key's algorithm comes from substring tests on its OID; SM2 coordinates only from a whole point.
TEST(CertificateRecord, KeyAlgorithmAndParams) {
    struct Case {
        const char* spki;
        const char* algorithm;
        std::uint32_t key_size;
        std::size_t params;
    };
    // The SM2 key holds a compressed point (02 and 32 bytes), so params has one entry instead of
    // the three a whole point gives. The RSA key has modulus 1 and is still reported as 2048 bits,
    // so the size is not measured from the modulus. An algorithm that is not recognised is
    // reported by its dotted OID, with size 0 and no params.
    const Case cases[] = {
        {"3039301306072A8648CE3D020106082A811CCF5501822D0322000203B9A8752B2B6038CECA0C411E510F9F540C8D411C515B440E75061C6D1BAE9B",
         "SM2", 256, 1},
        {"301C300D06092A864886F70D01010A0500030B0030080201010203010001", "RSA", 2048, 0},
        {"300F300706052B0E03021A0304000102FF", "1.3.14.3.2.26", 0, 0},
    };
    const auto der = fixture_der("sm2_utf8.pem");
    for (const auto& c : cases) {
        // Decoded anew for each row, because the row replaces the key inside the record.
        auto cert = decode_certificate_der(der);
        ASSERT_TRUE(cert);
        auto spki = decode_spki_der(hex(c.spki));
        ASSERT_TRUE(spki) << c.spki << ": " << spki.error().description();
        cert->tbs_certificate.subject_public_key_info = std::move(*spki);
        auto info = build_cert_info(*cert, der, std::nullopt);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->algorithm, c.algorithm);
        EXPECT_EQ(info->key_size, c.key_size);
        EXPECT_EQ(info->public_key.params.size(), c.params) << c.algorithm;
        // The key's hex form must be the row's bytes again, which shows that it comes from the
        // replaced key and not from the certificate DER passed alongside.
        EXPECT_EQ(info->public_key.der_hex, c.spki);
    }
}

// Damaged certificates that still decode are summarised or refused: never a crash or a read past the end.
TEST(CertificateRecord, GarbledInputSummarisesCleanly) {
    for (auto name : {"sm2_utf8.pem", "rsa_bmp.pem"}) {
        const auto der = fixture_der(name);
        for (std::size_t i = 0; i < der.size(); i += 3) {
            // On a length octet the flips do different harm: 0x01 makes it off by one, 0x80 turns
            // a short length such as 0C into the long form 8C, which announces 12 more length
            // octets, and 0xFF inverts it.
            for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                auto bad = der;
                bad[i] ^= flip;
                // The result is dropped on purpose: either outcome is allowed, and getting through
                // the loop is what is tested.
                if (auto cert = decode_certificate_der(bad)) (void)build_cert_info(*cert, bad, std::nullopt);
            }
        }
    }
}

TEST(RequestRecords, EncodeAsDer) {
    // 30 09 wraps 02 01 00 (version 0), 30 00 (empty subject), 30 00 (the key info, passed in as
    // finished DER) and A0 00. The empty attribute set is written out, not left away: 3 + 2 + 2 +
    // 2 = 9 bytes.
    EXPECT_EQ(*encode_request_info_der({0, Name{}, hex("3000"), {}}), hex("3009020100300030" "00A000"));

    // SET OF members are written in ascending order of their encodings.
    CertificationRequestInfo info{0, Name{}, hex("3000"), {Attribute{*Oid::from_text("2.5.4.3"), {hex("3103020100"), hex("300500")}}}};
    // Puts a value starting with 30 after one starting with 31, so the given order is descending
    // and the encoder has to swap the two.
    info.attributes[0].values[1] = hex("3003020100");
    EXPECT_EQ(*encode_request_info_der(info), hex("301C020100300030" "00A0133011060355040331" "0A30030201003103020100"));
}
