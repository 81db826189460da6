// X.509 certificate records: OpenSSL-made certificates, optional fields, field-named errors, damaged input.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "codec/der.hpp"
#include "codec/pem.hpp"
#include "codec/x509.hpp"
#include "test_util.hpp"

namespace {

namespace der = codec::der;
using namespace codec::x509;

codec::Bytes hex(std::string_view text) { return codec::testing::bytes_of(text); }

// A file that cannot be opened yields an empty string here, so the failure shows up later, in the
// code that parses the text.
std::string fixture(std::string_view name) {
    std::ifstream in(std::string(CODEC_TEST_DATA_DIR) + "/" + std::string(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

codec::Bytes fixture_der(std::string_view name) {
    auto block = codec::pem_decode(fixture(name));
    return codec::Bytes(block.value().bytes.begin(), block->bytes.end());
}

// A small certificate whose TbsCertificate parts a case can replace (each given as raw DER).
struct CertParts {
    // [0] wrapping INTEGER 2. Each member is a whole DER element with its own tag and length, so a
    // replacement must carry correct lengths itself.
    codec::Bytes version = hex("A003020102");
    codec::Bytes serial = hex("020101");
    // Two UTCTimes of 13 characters each: 2 × (2 + 13) = 30, the 1E in the outer header.
    codec::Bytes validity = hex("301E170D3234303130313030303030305A170D3334313233313233353935395A");
    // The BIT STRING's 42 (66 bytes) covers the unused-bits count, the 04 of an uncompressed point
    // and 64 coordinate bytes. A key of another size needs new inner and outer lengths.
    codec::Bytes spki = hex(
        "3059301306072A8648CE3D020106082A811CCF5501822D03420004"
        "B9A8752B2B6038CECA0C411E510F9F540C8D411C515B440E75061C6D1BAE9B1F996A77AE48C33145403F370764E136D1F0DA2EA36471DBCF534298F91FAEB0C1");
    // [3] around a list with one extension, marked critical by 0101FF.
    codec::Bytes extensions = hex("A3123010300E0603551D0F0101FF040403020780");
    codec::Bytes after_tbs;    // inside TbsCertificate, after the extensions
    codec::Bytes after_cert;   // after the outer SEQUENCE
};

// Assembles a certificate around the parts. The writer works out the two enclosing SEQUENCE
// lengths, so parts may change size freely. The signature is only a placeholder, which suffices
// because these tests decode certificates without verifying them.
codec::Bytes build(const CertParts& p) {
    const auto alg = hex("300A06082A811CCF55018375");
    const auto name = hex("3011310F300D06035504030C06E5BCA0E4B889");
    der::Writer w;
    auto cert = w.begin_sequence();
    auto tbs = w.begin_sequence();
    // The order is that of the TbsCertificate fields, with the same name serving as issuer and
    // subject. An empty part adds no bytes, so clearing a member leaves that field out.
    for (const auto* part : {&p.version, &p.serial, &alg, &name, &p.validity, &name, &p.spki, &p.extensions,
                             &p.after_tbs}) {
        w.write_raw(*part);
    }
    w.end(tbs);
    w.write_raw(alg);
    w.write_bit_string(hex("3006020101020101"));
    w.end(cert);
    // These bytes are added once the outer SEQUENCE is closed, so its length does not cover them.
    auto out = *w.finish();
    out.insert(out.end(), p.after_cert.begin(), p.after_cert.end());
    return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The BIO reads straight from the string's memory, so pem must stay alive during the call; the
// returned X509 does not depend on it. The pointer is null when OpenSSL cannot read the text.
X509Ptr openssl_cert(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

}  // namespace

TEST(CertificateRecord, DecodesOpenSslCertificates) {
    auto cert = decode_certificate_der(fixture_der("sm2_utf8.pem"));
    ASSERT_TRUE(cert) << cert.error().description();
    const auto& tbs = cert->tbs_certificate;
    // Version numbers start at 0, so 2 is a v3 certificate.
    EXPECT_EQ(tbs.version, 2);
    // The leading 00 is kept: without it, FF would read as a negative INTEGER.
    EXPECT_EQ(tbs.serial_number, hex("00FF"));
    EXPECT_EQ(tbs.signature.algorithm.to_text(), "1.2.156.10197.1.501");
    // The parameters are absent altogether, which differs from an explicit NULL (0500).
    EXPECT_FALSE(tbs.signature.parameters);
    // 2024-01-01T00:00:00Z.
    EXPECT_EQ(tbs.validity.not_before.value.unix_seconds(), 1704067200);
    ASSERT_EQ(tbs.extensions.size(), 3u);
    EXPECT_EQ(tbs.extensions[0].extn_id.to_text(), "2.5.29.19");
    EXPECT_TRUE(tbs.extensions[0].critical);
    EXPECT_FALSE(tbs.extensions[1].critical);  // no BOOLEAN: not critical
    EXPECT_EQ(tbs.subject.rdns.size(), 7u);
}

// OpenSSL serves as the independent reference: our encoding must match its bytes, and decoding its
// bytes must give back the same record.
TEST(CertificateRecord, SpkiReencodesToTheCertificateBytes) {
    for (auto name : {"sm2_utf8.pem", "rsa_bmp.pem"}) {
        const auto pem = fixture(name);
        auto cert = decode_certificate_der(fixture_der(name));
        ASSERT_TRUE(cert);
        auto ours = encode_spki_der(cert->tbs_certificate.subject_public_key_info);
        ASSERT_TRUE(ours);
        auto x509 = openssl_cert(pem);
        // Must start as null: i2d then allocates the buffer itself, and the caller frees it with
        // OPENSSL_free after copying.
        unsigned char* buf = nullptr;
        const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), &buf);
        const codec::Bytes theirs(buf, buf + len);
        OPENSSL_free(buf);
        EXPECT_EQ(*ours, theirs) << name;
        auto spki = decode_spki_der(theirs);
        ASSERT_TRUE(spki);
        EXPECT_EQ(*spki, cert->tbs_certificate.subject_public_key_info) << name;
    }
}

TEST(CertificateRecord, OptionalFieldsAndTrailingBytes) {
    struct Case {
        const char* what;
        // Changes the default parts before they are built; version and extensions below are
        // compared only when ok is true.
        void (*edit)(CertParts&);
        bool ok;
        std::int64_t version;
        std::size_t extensions;
    };
    // An unusable [0] counts as version 0 and an unreadable extension list as no extensions, yet
    // the certificate still decodes. By contrast, an extra element after the extensions, a time
    // without seconds or a malformed [1] refuses the whole certificate. In that last case,
    // 8102FF00 claims FF unused bits, where a BIT STRING allows at most 7.
    const Case cases[] = {
        {"as built", [](CertParts&) {}, true, 2, 1},
        {"no [0] (version 1)", [](CertParts& p) { p.version.clear(); }, true, 0, 1},
        {"[0] with an INTEGER beyond 64 bits", [](CertParts& p) { p.version = hex("A00B0209010000000000000000"); }, true, 0, 1},
        {"[0] with a wrong inner tag", [](CertParts& p) { p.version = hex("A003040102"); }, true, 0, 1},
        {"20-byte serial", [](CertParts& p) { p.serial = hex("02147FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"); }, true, 2, 1},
        {"negative serial", [](CertParts& p) { p.serial = hex("0201FF"); }, true, 2, 1},
        {"no extensions", [](CertParts& p) { p.extensions.clear(); }, true, 2, 0},
        {"malformed extension list", [](CertParts& p) { p.extensions = hex("A0053003020101"); p.extensions[0] = 0xA3; }, true, 2, 0},
        {"bytes after the certificate", [](CertParts& p) { p.after_cert = hex("DEADBEEF"); }, true, 2, 1},
        {"element after the extensions", [](CertParts& p) { p.after_tbs = hex("0500"); }, false, 0, 0},
        {"UTCTime 491231235959Z", [](CertParts& p) { p.validity = hex("301E170D3439313233313233353935395A170D3730303130313030303030305A"); }, true, 2, 1},
        {"UTCTime without seconds", [](CertParts& p) { p.validity = hex("301A170B323430313031303030305A170B323430313031303030305A"); }, false, 0, 0},
        {"malformed [1] unique id", [](CertParts& p) { p.after_tbs.clear(); p.extensions = hex("8102FF00"); }, false, 0, 0},
    };
    for (const auto& c : cases) {
        CertParts parts;
        c.edit(parts);
        auto cert = decode_certificate_der(build(parts));
        ASSERT_EQ(cert.has_value(), c.ok) << c.what << (cert ? "" : ": " + cert.error().description());
        if (!c.ok) continue;
        EXPECT_EQ(cert->tbs_certificate.version, c.version) << c.what;
        EXPECT_EQ(cert->tbs_certificate.extensions.size(), c.extensions) << c.what;
    }
    // Two-digit years below 50 belong to 20YY and the rest to 19YY, so 49 is 2049 and 70 is 1970.
    // The end thus lies before the start, and decoding still succeeds because it does not compare
    // the two.
    CertParts late;
    late.validity = hex("301E170D3439313233313233353935395A170D3730303130313030303030305A");
    auto cert = decode_certificate_der(build(late));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->tbs_certificate.validity.not_before.value.unix_seconds(), 2524607999);  // 2049-12-31T23:59:59Z
    EXPECT_EQ(cert->tbs_certificate.validity.not_after.value.unix_seconds(), 0);
}

TEST(CertificateRecord, ErrorsNameTheEnclosingFields) {
    struct Case {
        void (*edit)(CertParts&);
        // The path of enclosing fields, outermost first. Only the start of the description is
        // compared, so the wording after it is free.
        const char* context;
    };
    // 0200 is an INTEGER with no content bytes. The second case puts two INTEGERs where times
    // belong, and the first of them, not_before, is the one reported.
    const Case cases[] = {
        {[](CertParts& p) { p.serial = hex("0200"); }, "Certificate.tbs_certificate > TbsCertificate.serial_number"},
        {[](CertParts& p) { p.validity = hex("3004020100020100"); },
         "Certificate.tbs_certificate > TbsCertificate.validity > Validity.not_before"},
    };
    for (const auto& c : cases) {
        CertParts parts;
        c.edit(parts);
        auto cert = decode_certificate_der(build(parts));
        ASSERT_FALSE(cert);
        EXPECT_TRUE(cert.error().description().starts_with(c.context)) << cert.error().description();
    }
    CertParts no_time;
    no_time.validity = hex("3004020100020100");
    // Calling error() needs a failed decode, which the loop above has already asserted for these
    // same bytes.
    EXPECT_NE(decode_certificate_der(build(no_time)).error().description().find("Time"), std::string::npos);
}

// Cut certificates fail cleanly: never a crash, read past the end or hang.
TEST(CertificateRecord, TruncatedAndDeepInputFailsCleanly) {
    for (auto name : {"sm2_utf8.pem", "rsa_bmp.pem"}) {
        // This local hides the der namespace alias inside the loop.
        const auto der = fixture_der(name);
        // Stops one short of the full size, since the complete certificate would decode. Length 0
        // is included.
        for (std::size_t n = 0; n < der.size(); ++n) {
            const codec::Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(decode_certificate_der(cut)) << name << " cut at " << n;
        }
    }
    codec::Bytes deep;
    // 30 80 opens a SEQUENCE of indefinite length, a form DER forbids. The 300 nested levels are
    // never closed.
    for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {0x30, 0x80});
    EXPECT_FALSE(decode_certificate_der(deep));
    EXPECT_FALSE(decode_certificate_der({}));
}

// One writer takes several top-level elements in a row, and finish() returns them joined. Missing
// parameters add nothing (length 0A), the given NULL adds its two bytes (0B + 2 = 0D), and an
// empty name is still written, as 3000.
TEST(CertificateRecord, WriterParts) {
    der::Writer w;
    write_algorithm_identifier(w, {*der::Oid::from_text("1.2.156.10197.1.501"), std::nullopt});
    write_algorithm_identifier(w, {*der::Oid::from_text("1.2.840.113549.1.1.11"), hex("0500")});
    write_name(w, Name{});
    EXPECT_EQ(*w.finish(), hex("300A06082A811CCF55018375" "300D06092A864886F70D01010B0500" "3000"));
}
