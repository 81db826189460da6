/*
 * Checks the DER writer against exact hex and, for integers and times, by reading the output back.
 * A Writer collects elements in call order; begin returns a mark, and end or end_set_of with that
 * mark closes the constructed element and settles its length, so marks close innermost first. The
 * write calls are not checked one by one: a bad argument or an unbalanced mark is remembered and
 * comes out of finish(), which gives either the bytes or that error.
 */
#include <gtest/gtest.h>

#include "codec/der.hpp"
#include "test_util.hpp"

namespace {

using codec::ErrorKind;
using codec::testing::bytes_of;
using codec::testing::hex_of;
namespace der = codec::der;
namespace tags = codec::der::tags;

// Runs one build function through a fresh writer and finish(). A failure is folded into the
// returned text, which cannot equal any expected hex, so the mismatch shows the message. The
// parameter is a plain function pointer, so only lambdas without captures can be passed.
std::string written(void (*build)(der::Writer&)) {
    der::Writer writer;
    build(writer);
    auto out = writer.finish();
    return out ? hex_of(*out) : "error: " + out.error().message;
}

TEST(DerWriter, MinimalIntegers) {
    struct Row {
        std::string_view input, as_signed, as_unsigned;
    };
    // Each input is read once as two's complement and once as an unsigned magnitude. FFFF80
    // shrinks to 80 when signed, since both are -128, but unsigned it keeps all three octets and
    // gains a 00. FF7F keeps its FF when signed, because 7F alone would turn -129 into 127. Empty
    // input counts as zero.
    const Row kRows[] = {
        {"", "020100", "020100"},
        {"00", "020100", "020100"},
        {"0000007F", "02017F", "02017F"},
        {"80", "020180", "02020080"},
        {"FFFF80", "020180", "020400FFFF80"},
        {"FF7F", "0202FF7F", "020300FF7F"},
        {"000080", "02020080", "02020080"},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(std::string(r.input));
        const auto input = bytes_of(r.input);
        der::Writer signed_writer, unsigned_writer;
        signed_writer.write_integer(input);
        unsigned_writer.write_unsigned_integer(input);
        EXPECT_EQ(hex_of(signed_writer.finish().value()), r.as_signed);
        EXPECT_EQ(hex_of(unsigned_writer.finish().value()), r.as_unsigned);
    }
    struct Int64Row {
        std::int64_t value;
        std::string_view hex;
    };
    const Int64Row kInt64[] = {
        {0, "020100"}, {127, "02017F"}, {128, "02020080"}, {-128, "020180"}, {-129, "0202FF7F"},
        {INT64_MAX, "02087FFFFFFFFFFFFFFF"}, {INT64_MIN, "02088000000000000000"},
    };
    for (const auto& r : kInt64) {
        der::Writer writer;
        writer.write_int64(r.value);
        const auto out = writer.finish().value();
        EXPECT_EQ(hex_of(out), r.hex) << r.value;
        der::Reader reader(out);
        EXPECT_EQ(reader.read_int64().value(), r.value);
    }
}

TEST(DerWriter, MinimalLengths) {
    struct Case {
        std::size_t length;
        std::string_view header;
    };
    // The lengths sit on both sides of each change of form: 127 is the last in one octet, 128
    // needs 81, 256 needs 82 and 65536 needs 83.
    const Case kCases[] = {{0, "0400"}, {127, "047F"}, {128, "048180"}, {255, "0481FF"},
                           {256, "04820100"}, {65535, "0482FFFF"}, {65536, "0483010000"}};
    for (const auto& c : kCases) {
        der::Writer writer;
        writer.write_octet_string(codec::Bytes(c.length, 0xAA));
        const auto out = writer.finish().value();
        EXPECT_EQ(hex_of(codec::ByteView(out).first(c.header.size() / 2)), c.header) << c.length;
        EXPECT_EQ(out.size(), c.header.size() / 2 + c.length);
        // A nested element's length is patched in the same minimal form.
        der::Writer nested;
        // With 127 content bytes the inner element is 129 octets, so the outer length needs the
        // long form (81 81), which is known only after the content is written. validate() refuses
        // a length longer than needed.
        const auto mark = nested.begin_sequence();
        nested.write_raw(out);
        nested.end(mark);
        EXPECT_TRUE(der::validate(nested.finish().value())) << c.length;
    }
}

TEST(DerWriter, RecordShapes) {
    // SM2 with SM3, parameters absent; SHA-256 with RSA, NULL parameters.
    EXPECT_EQ(written([](der::Writer& w) {
                  auto m = w.begin_sequence();
                  w.write_oid("1.2.156.10197.1.501");
                  w.end(m);
              }),
              "300A06082A811CCF55018375");
    EXPECT_EQ(written([](der::Writer& w) {
                  auto m = w.begin_sequence();
                  w.write_oid("1.2.840.113549.1.1.11");
                  w.write_null();
                  w.end(m);
              }),
              "300D06092A864886F70D01010B0500");
    // An empty Name and a request's empty implicit [0] attribute set.
    EXPECT_EQ(written([](der::Writer& w) {
                  auto name = w.begin_sequence();
                  w.end(name);
                  // The implicit [0] tag takes the place of the SET tag, so the element is opened
                  // with begin() and still closed by end_set_of.
                  auto attributes = w.begin(der::context(0));
                  w.end_set_of(attributes);
              }),
              "3000A000");
    // Explicit [1] around a BIT STRING, booleans, a context-specific primitive.
    EXPECT_EQ(written([](der::Writer& w) {
                  auto m = w.begin(der::context(1));
                  w.write_bit_string(bytes_of("04 01"), 0);
                  w.end(m);
                  w.write_boolean(true);
                  w.write_boolean(false);
                  // The given tag replaces that of OCTET STRING. It has to be named primitive,
                  // giving 82, since context() alone would give the constructed A2.
                  w.write_octet_string(bytes_of("AB"), der::context(2, der::Form::Primitive));
              }),
              "A1050303000401" "0101FF" "010100" "8201AB");
}

TEST(DerWriter, SetOfSortsMembersByEncoding) {
    // Members come out ordered by their encoded octets, 30 before 31, whatever the order of
    // writing. They arrive here as raw bytes, so their own headers have to tell where each one
    // ends.
    EXPECT_EQ(written([](der::Writer& w) {
                  auto set = w.begin_set();
                  w.write_raw(bytes_of("31 03 02 01 01"));
                  w.write_raw(bytes_of("30 05 02 01 01 05 00"));
                  w.end_set_of(set);
              }),
              "310C" "3005020101" "0500" "3103020101");
    // A prefix sorts first; equal members keep their order (both stay).
    EXPECT_EQ(written([](der::Writer& w) {
                  // The length octet takes part in the comparison: 04 01 01 and 04 02 01 02
                  // already differ at 01 against 02.
                  auto set = w.begin_set();
                  w.write_octet_string(bytes_of("01 02"));
                  w.write_octet_string(bytes_of("01"));
                  w.write_octet_string(bytes_of("01"));
                  w.end_set_of(set);
              }),
              "310A" "040101" "040101" "04020102");
}

TEST(DerWriter, StringsAndTimes) {
    // write_string takes UTF-8 and converts it to the type: the same three bytes stay as they are
    // in a UTF8String and become 4E 2D in a BMPString.
    EXPECT_EQ(written([](der::Writer& w) {
                  w.write_string(tags::Utf8String, "\xE4\xB8\xAD");
                  w.write_string(tags::PrintableString, "CN");
                  w.write_string(tags::BmpString, "\xE4\xB8\xAD");
              }),
              "0C03E4B8AD" "1302434E" "1E024E2D");
    der::DateTime last_of_2049 = der::DateTime::from_unix_seconds(2524607999);
    EXPECT_EQ(written([](der::Writer& w) {
                  // The date is built again here, because a lambda that captured last_of_2049
                  // would not convert to a function pointer.
                  w.write_time(der::TimeKind::Utc, der::DateTime::from_unix_seconds(2524607999));
              }),
              "170D3439313233313233353935395A");
    // DER allows no trailing zeros in a fraction, so 250000000 nanoseconds is written as .25.
    last_of_2049.nanosecond = 250'000'000;
    der::Writer writer;
    writer.write_time(der::TimeKind::Generalized, last_of_2049);
    const auto out = writer.finish().value();
    EXPECT_EQ(std::string(out.begin() + 2, out.end()), "20491231235959.25Z");
    der::Reader reader(out);
    const auto back = reader.read_time().value();
    EXPECT_EQ(back.value.unix_seconds(), 2524607999);
    EXPECT_EQ(back.value.nanosecond, 250'000'000u);
}

TEST(DerWriter, BadArgumentsFailAtFinish) {
    struct Case {
        std::string_view name;
        void (*build)(der::Writer&);
    };
    // The year 2070 would be cut to 70, which reads back as 1970, so UTCTime refuses it. Misuse of
    // marks is reported like a bad value: an element left open, an outer one closed while the
    // inner is still open, and a begin with a tag that is not constructed.
    const Case kCases[] = {
        {"unused bits above 7", [](der::Writer& w) { w.write_bit_string(bytes_of("00"), 8); }},
        {"unused bits on empty", [](der::Writer& w) { w.write_bit_string({}, 1); }},
        {"unused bits set", [](der::Writer& w) { w.write_bit_string(bytes_of("01"), 1); }},
        {"bad OID text", [](der::Writer& w) { w.write_oid("1.40.1"); }},
        {"empty OID", [](der::Writer& w) { w.write_oid(der::Oid{}); }},
        {"PrintableString with @", [](der::Writer& w) { w.write_string(tags::PrintableString, "a@b"); }},
        {"IA5String with non-ASCII", [](der::Writer& w) { w.write_string(tags::Ia5String, "\xC3\xA9"); }},
        {"BMPString outside the BMP", [](der::Writer& w) { w.write_string(tags::BmpString, "\xF0\x9F\x98\x80"); }},
        {"invalid UTF-8", [](der::Writer& w) { w.write_string(tags::Utf8String, "\xC0\x80"); }},
        {"not a string type", [](der::Writer& w) { w.write_string(tags::Integer, "1"); }},
        {"UTCTime year 2070", [](der::Writer& w) { w.write_time(der::TimeKind::Utc, der::DateTime{2070, 1, 1}); }},
        {"impossible date", [](der::Writer& w) { w.write_time(der::TimeKind::Generalized, der::DateTime{2023, 2, 29}); }},
        {"left open", [](der::Writer& w) { w.begin_sequence(); }},
        {"closed out of order",
         [](der::Writer& w) {
             auto outer = w.begin_sequence();
             w.begin_sequence();
             w.end(outer);
         }},
        {"begin with a primitive tag", [](der::Writer& w) { w.end(w.begin(tags::Integer)); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        der::Writer writer;
        c.build(writer);
        writer.write_null();  // later writes do not clear the first error
        auto out = writer.finish();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ErrorKind::InvalidArgument);
    }
}

}  // namespace
