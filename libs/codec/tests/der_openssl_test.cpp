// The DER reader and writer against OpenSSL's encoders and decoders.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "codec/der.hpp"
#include "test_util.hpp"

namespace {

namespace der = codec::der;
using codec::testing::hex_of;

// std::integral_constant converts to the function pointer it holds, so calling the deleter object
// calls Free. The function is part of the type, so an owner needs only the raw pointer.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;
using BnPtr = Owned<BIGNUM, BN_free>;
using SigPtr = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using ObjPtr = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using IntPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;

// Passing the address of a null pointer makes OpenSSL allocate the buffer, so it has to go back
// through OPENSSL_free after the copy. A failed encode returns zero or less and gives an empty
// vector, which then fails the checks made on the result.
template <class T, class F>
codec::Bytes i2d(const T* value, F&& encode) {
    unsigned char* raw = nullptr;
    const int n = encode(value, &raw);
    codec::Bytes out(raw, raw + (n > 0 ? n : 0));
    OPENSSL_free(raw);
    return out;
}

// Gives the big-endian magnitude without a sign octet. Zero has no significant bytes, so it comes
// out as an empty vector, not as a single 00.
codec::Bytes bn_bytes(const BIGNUM* bn) {
    codec::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

TEST(DerOpenSsl, SignatureRecordsMatchBothWays) {
    // Random r, s of 1 to 33 bytes, with and without the top bit, as INTEGERs in a SEQUENCE.
    for (int bits = 1; bits <= 264; bits += 7) {
        SCOPED_TRACE(bits);
        BnPtr r(BN_new()), s(BN_new());
        ASSERT_TRUE(BN_rand(r.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        // The length of s runs against that of r, from 264 bits down to 5 as r grows from 1 to
        // 260. TOP_ANY leaves the high bits random, so s can be shorter than asked and even zero.
        ASSERT_TRUE(BN_rand(s.get(), 264 - bits + 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        // The bytes must be taken here, because release() below leaves both pointers null.
        const codec::Bytes r_bytes = bn_bytes(r.get()), s_bytes = bn_bytes(s.get());
        SigPtr sig(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes ownership of both numbers, so the smart pointers have to let go or
        // each number would be freed twice.
        ASSERT_TRUE(ECDSA_SIG_set0(sig.get(), r.release(), s.release()));
        const codec::Bytes theirs = i2d(sig.get(), i2d_ECDSA_SIG);

        der::Writer writer;
        const auto mark = writer.begin_sequence();
        writer.write_unsigned_integer(r_bytes);
        writer.write_unsigned_integer(s_bytes);
        writer.end(mark);
        EXPECT_EQ(hex_of(writer.finish().value()), hex_of(theirs));

        der::Reader outer(theirs);
        auto seq = outer.enter_sequence().value();
        const auto r_back = seq.read_unsigned_integer().value();
        const auto s_back = seq.read_unsigned_integer().value();
        EXPECT_TRUE(seq.expect_end());
        EXPECT_EQ(hex_of(r_back), hex_of(r_bytes));
        // A zero s is an empty vector from bn_bytes, but a DER INTEGER needs at least one content
        // octet, so the reader returns 00.
        EXPECT_EQ(hex_of(s_back), s_bytes.empty() ? "00" : hex_of(s_bytes));
    }
}

TEST(DerOpenSsl, NegativeIntegersReadByOpenSsl) {
    // Several values sit at changes of encoded length: -129 needs two octets (FF 7F), -32769 needs
    // three (FF 7F FF), and 255 needs a leading 00 to stay positive.
    for (const std::int64_t value : {INT64_MIN, std::int64_t{-32769}, std::int64_t{-256}, std::int64_t{-129},
                                     std::int64_t{-1}, std::int64_t{255}, INT64_MAX}) {
        der::Writer writer;
        writer.write_int64(value);
        const auto out = writer.finish().value();
        const unsigned char* p = out.data();
        IntPtr integer(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(out.size())));
        ASSERT_TRUE(integer) << value;
        std::int64_t back = 0;
        ASSERT_TRUE(ASN1_INTEGER_get_int64(&back, integer.get()));
        EXPECT_EQ(back, value);
        EXPECT_EQ(hex_of(i2d(integer.get(), i2d_ASN1_INTEGER)), hex_of(out));
    }
}

TEST(DerOpenSsl, ObjectIdentifiersMatch) {
    // In 2.999.1 the first two arcs share one number, 2*40+999 = 1079, which takes two octets (88
    // 37). The long 2.25 entry has an arc wider than 64 bits, so neither direction may squeeze it
    // into a 64-bit integer.
    for (const char* text : {"1.2.156.10197.1.301", "1.2.156.10197.1.501", "1.2.840.113549.1.9.16.3.18", "2.5.4.3",
                             "0.9.2342.19200300.100.1.25", "2.999.1", "2.25.329800735698586629295641978511506172918",
                             "1.3.6.1.4.1.311.21.7"}) {
        SCOPED_TRACE(text);
        ObjPtr obj(OBJ_txt2obj(text, 1));
        ASSERT_TRUE(obj);
        const codec::Bytes theirs = i2d(obj.get(), i2d_ASN1_OBJECT);
        der::Writer writer;
        writer.write_oid(text);
        EXPECT_EQ(hex_of(writer.finish().value()), hex_of(theirs));
        der::Reader reader(theirs);
        EXPECT_EQ(reader.read_oid()->to_text(), text);
    }
}

TEST(DerOpenSsl, TimesMatch) {
    // 2524607999 is the last second of 2049 and 2524608000 the first of 2050, so the pair crosses
    // the change of time type; 951782400 is 29 February 2000.
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{2524607999},
                                 std::int64_t{2524608000}, std::int64_t{4102444800}}) {
        SCOPED_TRACE(t);
        TimePtr time(ASN1_TIME_set(nullptr, static_cast<time_t>(t)));
        ASSERT_TRUE(time);
        const codec::Bytes theirs = i2d(time.get(), i2d_ASN1_TIME);
        der::Reader reader(theirs);
        const auto ours = reader.read_time().value();
        EXPECT_EQ(ours.value.unix_seconds(), t);
        // OpenSSL picks UTCTime up to 2049 and GeneralizedTime after, as DER profiles do.
        der::Writer writer;
        // The kind comes from the element just read, while the date is computed afresh from t, so
        // from_unix_seconds is tested along with the writer.
        writer.write_time(ours.kind, der::DateTime::from_unix_seconds(t));
        EXPECT_EQ(hex_of(writer.finish().value()), hex_of(theirs));
    }
}

PkeyPtr sm2_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    return key;
}

TEST(DerOpenSsl, SubjectPublicKeyInfoReadsAndRewritesIdentically) {
    const PkeyPtr key = sm2_key();
    ASSERT_TRUE(key);
    const codec::Bytes spki = i2d(key.get(), i2d_PUBKEY);
    // The algorithm SEQUENCE takes 2+9+10 = 21 octets and the BIT STRING 2+1+65 = 68; with the
    // outer header of 2 that makes 91.
    ASSERT_EQ(spki.size(), 91u);

    der::Reader top(spki);
    auto info = top.enter_sequence().value();
    auto algorithm = info.enter_sequence().value();
    const auto algorithm_oid = algorithm.read_oid().value();
    const auto curve = algorithm.read_oid().value();
    EXPECT_TRUE(algorithm.expect_end());
    const auto bits = info.read_bit_string().value();
    EXPECT_TRUE(info.expect_end());
    EXPECT_EQ(algorithm_oid.to_text(), "1.2.840.10045.2.1");
    EXPECT_EQ(curve.to_text(), "1.2.156.10197.1.301");
    EXPECT_EQ(bits.unused_bits, 0);
    ASSERT_EQ(bits.bytes.size(), 65u);
    EXPECT_EQ(bits.bytes[0], 0x04);

    der::Writer writer;
    const auto outer = writer.begin_sequence();
    const auto alg = writer.begin_sequence();
    writer.write_oid(algorithm_oid);
    writer.write_oid(curve);
    writer.end(alg);
    writer.write_bit_string(bits.bytes);
    writer.end(outer);
    const auto ours = writer.finish().value();
    EXPECT_EQ(hex_of(ours), hex_of(spki));
    const unsigned char* p = ours.data();
    PkeyPtr back(d2i_PUBKEY(nullptr, &p, static_cast<long>(ours.size())));
    EXPECT_TRUE(back);
}

TEST(DerOpenSsl, CertificateWalk) {
    // A self-signed certificate with a 20-byte serial, names in two string types, and an extension.
    const PkeyPtr key = sm2_key();
    ASSERT_TRUE(key);
    X509Ptr cert(X509_new());
    ASSERT_TRUE(X509_set_version(cert.get(), 2));
    unsigned char serial_bytes[20];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // The top bit keeps the first byte from being zero, so the magnitude stays 20 bytes long, and
    // it forces a 00 sign octet in the encoding.
    serial_bytes[0] |= 0x80;
    BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    ASSERT_TRUE(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())));
    // The pointer refers to the name inside the certificate: entries added here change the subject
    // directly, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The last 0 starts a new RDN for each entry, so the reading loop below meets one SET per
    // value.
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("\xE6\xB5\x8B\xE8\xAF\x95"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1700000000);
    // This moment lies in 2052, past the reach of UTCTime, so the encoder has to pick
    // GeneralizedTime.
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), 2600000000);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sm3()), 0);
    const codec::Bytes encoded = i2d(cert.get(), i2d_X509);

    ASSERT_TRUE(der::validate(encoded)) << der::validate(encoded).error().description();

    der::Reader top(encoded);
    auto certificate = top.enter_sequence().value();
    auto tbs = certificate.enter_sequence().value();
    auto version_tlv = tbs.read_optional(der::context(0)).value();
    ASSERT_TRUE(version_tlv);
    EXPECT_EQ(tbs.enter_tlv(*version_tlv)->read_int64().value(), 2);
    const auto serial_content = tbs.read_integer().value();
    EXPECT_EQ(serial_content.size(), 21u);  // a sign octet in front of the top bit
    EXPECT_EQ(hex_of(der::integer_unsigned_magnitude(serial_content).value()), hex_of(serial_bytes));
    // Entering the element already moves tbs past it, so dropping the child reader skips the
    // field.
    EXPECT_TRUE(tbs.enter_sequence());  // signature algorithm
    auto issuer = tbs.enter_sequence().value();
    std::vector<std::string> values;
    while (!issuer.at_end()) {
        auto rdn = issuer.enter_set().value();
        auto atv = rdn.enter_sequence().value();
        atv.read_oid().value();
        // The two values use different string types and read_string has to be told the tag, so the
        // tag is looked at first without being consumed.
        const der::Tag tag = atv.peek_tag().value();
        values.push_back(atv.read_string(tag).value());
    }
    EXPECT_EQ(values, (std::vector<std::string>{"CN", "\xE6\xB5\x8B\xE8\xAF\x95"}));
    auto validity = tbs.enter_sequence().value();
    EXPECT_EQ(validity.read_time()->value.unix_seconds(), 1700000000);
    const auto not_after = validity.read_time().value();
    EXPECT_EQ(not_after.kind, der::TimeKind::Generalized);
    EXPECT_EQ(not_after.value.unix_seconds(), 2600000000);
    EXPECT_FALSE(tbs.expect_end());  // subject and key remain
}

}  // namespace
