/*
 * Feeds hand-written hex to the DER reader and checks the value, or the error kind and often the
 * offset, that comes back. Table tests turn each row into bytes and run a Reader, the whole-input
 * validate() or a content converter over them. A Reader keeps a position in its input; entering an
 * element moves it past that element and yields a child reader for the content, whose offsets
 * still count from the start of the outermost input. The header and integer tests also check that
 * a failed read leaves the position alone. Two local helpers supply a small record parser and
 * deeply nested input.
 */
#include <gtest/gtest.h>

#include "codec/der.hpp"
#include "test_util.hpp"

namespace {

using codec::ErrorKind;
using codec::testing::bytes_of;
namespace der = codec::der;
namespace tags = codec::der::tags;

// Headers of elements: what read_tlv accepts and refuses before any content is looked at.
TEST(DerReader, ElementHeaders) {
    // 256 hex zeros make 128 content bytes, the shortest length that needs the long form. The
    // table holds only views, so this string has to be declared before it and outlive it.
    const std::string long_form_128 = "04 81 80" + std::string(256, '0');
    struct Case {
        std::string_view name, hex;
        std::optional<ErrorKind> kind;  // empty: accepted
    };
    // High tag numbers add up in groups of seven bits: 81 48 is 1*128+72 = 200, 8F FF FF FF 7F is
    // 2^32-1, and 90 80 80 80 00 is 16*2^28 = 2^32, one too many. The row 04 82 00 80 has no
    // content at all yet expects NonMinimalLength, so the form of a length is judged before the
    // content is measured.
    const Case kCases[] = {
        {"empty input", "", ErrorKind::Truncated},
        {"tag without length", "02", ErrorKind::Truncated},
        {"content cut short", "02 02 01", ErrorKind::Truncated},
        {"indefinite length", "30 80 02 01 00 00 00", ErrorKind::IndefiniteLength},
        {"long form for a short length", "04 81 05 01 02 03 04 05", ErrorKind::NonMinimalLength},
        {"long form with leading zero", "04 82 00 80", ErrorKind::NonMinimalLength},
        {"reserved length octet", "04 FF", ErrorKind::BadLength},
        {"nine length octets", "04 89 01 00 00 00 00 00 00 00 00", ErrorKind::BadLength},
        {"huge length, few bytes", "04 84 FF FF FF FF 00", ErrorKind::Truncated},
        {"length octets cut short", "04 82 01", ErrorKind::Truncated},
        {"high tag form below 31", "1F 1E 00", ErrorKind::BadTag},
        {"high tag with leading zero group", "1F 80 1F 00", ErrorKind::BadTag},
        {"high tag number above 32 bits", "1F 90 80 80 80 00 00", ErrorKind::BadTag},
        {"high tag number of six groups", "1F 81 80 80 80 80 00 00", ErrorKind::BadTag},
        {"high tag number 2^32-1", "1F 8F FF FF FF 7F 00", std::nullopt},
        {"high tag cut short", "1F 81", ErrorKind::Truncated},
        {"long form 128", long_form_128, std::nullopt},
        {"high tag 31", "1F 1F 00", std::nullopt},
        {"context [200] primitive", "9F 81 48 00", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        const auto input = bytes_of(c.hex);
        der::Reader reader(input);
        auto tlv = reader.read_tlv();
        if (!c.kind) {
            ASSERT_TRUE(tlv) << tlv.error().description();
            EXPECT_EQ(tlv->encoded.size(), input.size());
            continue;
        }
        ASSERT_FALSE(tlv);
        EXPECT_EQ(tlv.error().kind, *c.kind) << tlv.error().description();
        // The error points at the start of the element, not at the octet that was wrong inside its
        // header.
        EXPECT_EQ(tlv.error().offset, 0u);
        EXPECT_EQ(reader.offset(), 0u) << "nothing consumed on failure";
    }
}

TEST(DerReader, HighAndContextTagsDecode) {
    const auto input = bytes_of("9F 81 48 00 A3 00");
    der::Reader reader(input);
    // 9F is context class, primitive, with the number in the octets that follow. context()
    // defaults to the constructed form, so the primitive form has to be named here, while A3 below
    // matches the default.
    EXPECT_EQ(reader.read_tlv()->tag, der::context(200, der::Form::Primitive));
    EXPECT_TRUE(reader.next_is(der::context(3)));
    EXPECT_EQ(der::context(3).name(), "[3] constructed");
    EXPECT_EQ(der::encode_header(der::context(200, der::Form::Primitive), 0), bytes_of("9F 81 48 00"));
    const auto largest = der::encode_header(der::context(UINT32_MAX, der::Form::Primitive), 0);
    EXPECT_EQ(der::read_single(largest)->tag.number, UINT32_MAX);
}

// Contents of the universal primitives, through the typed readers.
TEST(DerReader, PrimitiveContents) {
    struct Case {
        std::string_view name, hex;
        std::optional<ErrorKind> kind;
    };
    // An empty kind means accepted. 00 7F is refused because 7F is already positive without the
    // 00, while 00 80 needs it, since 80 alone is -128. In a BIT STRING the first octet counts
    // unused bits: 01 01 leaves the unused low bit set, 01 02 leaves it clear. The time rows spell
    // their digits in ASCII.
    const Case kCases[] = {
        {"BOOLEAN true", "01 01 FF", {}},
        {"BOOLEAN 01", "01 01 01", ErrorKind::BadValue},
        {"BOOLEAN two octets", "01 02 00 00", ErrorKind::BadValue},
        {"INTEGER empty", "02 00", ErrorKind::BadValue},
        {"INTEGER redundant 00", "02 02 00 7F", ErrorKind::NonMinimalInteger},
        {"INTEGER redundant FF", "02 02 FF 80", ErrorKind::NonMinimalInteger},
        {"INTEGER 128", "02 02 00 80", {}},
        {"INTEGER -128", "02 01 80", {}},
        {"INTEGER constructed", "22 03 02 01 00", ErrorKind::UnexpectedTag},
        {"BIT STRING empty content", "03 00", ErrorKind::BadValue},
        {"BIT STRING empty with unused bits", "03 01 01", ErrorKind::BadValue},
        {"BIT STRING unused 8", "03 02 08 00", ErrorKind::BadValue},
        {"BIT STRING unused bit set", "03 02 01 01", ErrorKind::BadValue},
        {"BIT STRING unused bits clear", "03 02 01 02", {}},
        {"BIT STRING constructed", "23 04 03 02 00 01", ErrorKind::UnexpectedTag},
        {"NULL with content", "05 01 00", ErrorKind::BadValue},
        {"OID empty", "06 00", ErrorKind::BadValue},
        {"OID arc with leading 80", "06 03 2A 80 01", ErrorKind::BadValue},
        {"OID ends in an arc", "06 02 2A 81", ErrorKind::BadValue},
        {"PrintableString with *", "13 03 61 62 2A", ErrorKind::BadValue},
        {"IA5String with 8-bit byte", "16 01 80", ErrorKind::BadValue},
        {"UTF8String overlong", "0C 02 C0 80", ErrorKind::BadValue},
        {"UTF8String surrogate", "0C 03 ED A0 80", ErrorKind::BadValue},
        {"BMPString odd length", "1E 03 00 41 00", ErrorKind::BadValue},
        {"BMPString surrogate", "1E 02 D8 00", ErrorKind::BadValue},
        {"UniversalString ok", "1C 04 00 01 F6 00", {}},
        {"UTCTime without seconds", "17 0B 34 39 31 32 33 31 32 33 35 39 5A", ErrorKind::BadValue},
        {"UTCTime with offset", "17 11 34 39 31 32 33 31 32 33 35 39 35 39 2B 30 30 30 30", ErrorKind::BadValue},
        {"UTCTime 29 Feb 2001", "17 0D 30 31 30 32 32 39 30 30 30 30 30 30 5A", ErrorKind::BadValue},
        {"GeneralizedTime empty fraction", "18 10 32 30 34 39 31 32 33 31 32 33 35 39 35 39 2E 5A", ErrorKind::BadValue},
        {"GeneralizedTime without Z", "18 0E 32 30 34 39 31 32 33 31 32 33 35 39 35 39", ErrorKind::BadValue},
        {"SEQUENCE primitive", "10 00", ErrorKind::BadTag},
        {"end-of-contents", "00 00", ErrorKind::BadTag},
        {"OCTET STRING constructed", "24 03 04 01 00", ErrorKind::BadTag},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        const auto input = bytes_of(c.hex);
        // validate() applies the type rules of each universal element it meets.
        auto result = der::validate(input);
        if (!c.kind) {
            EXPECT_TRUE(result) << result.error().description();
            continue;
        }
        ASSERT_FALSE(result);
        // Only the constructed INTEGER and the constructed BIT STRING rows carry this kind.
        // read_integer serves both, as neither tag equals that of a primitive INTEGER.
        if (*c.kind == ErrorKind::UnexpectedTag) {
            // A constructed form of a primitive type: validate() calls it a bad tag, a typed read a wrong tag.
            EXPECT_EQ(result.error().kind, ErrorKind::BadTag);
            der::Reader reader(input);
            EXPECT_EQ(reader.read_integer().error().kind, ErrorKind::UnexpectedTag);
            continue;
        }
        EXPECT_EQ(result.error().kind, *c.kind) << result.error().description();
    }
}

TEST(DerReader, IntegerValues) {
    struct Case {
        std::string_view hex;
        std::optional<std::int64_t> value;  // empty: out of range
    };
    // The nine-octet rows are minimal encodings, so they fail on range and not on form: 00 80
    // 00... is 2^63, one above INT64_MAX, and FF 7F FF... is -2^63-1, one below INT64_MIN. FF 7F
    // alone is 65407-65536 = -129.
    const Case kCases[] = {
        {"02 01 00", 0},
        {"02 01 7F", 127},
        {"02 02 00 80", 128},
        {"02 01 80", -128},
        {"02 02 FF 7F", -129},
        {"02 08 7F FF FF FF FF FF FF FF", INT64_MAX},
        {"02 08 80 00 00 00 00 00 00 00", INT64_MIN},
        {"02 09 00 80 00 00 00 00 00 00 00", std::nullopt},
        {"02 09 01 00 00 00 00 00 00 00 00", std::nullopt},
        {"02 09 FF 7F FF FF FF FF FF FF FF", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.hex));
        const auto input = bytes_of(c.hex);
        der::Reader reader(input);
        auto value = reader.read_int64();
        if (c.value) {
            ASSERT_TRUE(value) << value.error().description();
            EXPECT_EQ(*value, *c.value);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().kind, ErrorKind::OutOfRange);
            // The position stays put, so a caller can still read the same element in another way,
            // such as raw octets.
            EXPECT_EQ(reader.offset(), 0u);
        }
    }
    // Unsigned magnitudes: the sign octet goes, zero stays one octet, negatives are refused.
    const auto unsigned_input = bytes_of("02 03 00 80 01 02 01 00 02 01 FF");
    der::Reader reader(unsigned_input);
    EXPECT_EQ(codec::testing::hex_of(reader.read_unsigned_integer().value()), "8001");
    EXPECT_EQ(codec::testing::hex_of(reader.read_unsigned_integer().value()), "00");
    EXPECT_EQ(reader.read_unsigned_integer().error().kind, ErrorKind::BadValue);
}

TEST(DerReader, TimesFollowTheSeventyCut) {
    struct Case {
        std::string_view hex;
        std::int64_t unix_seconds;
        std::uint32_t nanosecond;
    };
    // UTCTime has two year digits; the rows place 00 and 49 in the 2000s and 70 in 1970.
    // GeneralizedTime has four and may carry a fraction, where .5 becomes 500000000 nanoseconds.
    const Case kCases[] = {
        {"17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A", 2524607999, 0},  // 491231235959Z: last second of 2049
        {"17 0D 37 30 30 31 30 31 30 30 30 30 30 30 5A", 0, 0},           // 700101000000Z
        {"17 0D 30 30 30 32 32 39 30 30 30 30 30 30 5A", 951782400, 0},   // 000229000000Z: 2000 is a leap year
        {"18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A", 2524608000, 0},
        {"18 11 32 30 35 30 30 31 30 31 30 30 30 30 30 30 2E 35 5A", 2524608000, 500000000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.hex));
        const auto input = bytes_of(c.hex);
        der::Reader reader(input);
        auto time = reader.read_time();
        ASSERT_TRUE(time) << time.error().description();
        EXPECT_EQ(time->value.unix_seconds(), c.unix_seconds);
        EXPECT_EQ(time->value.nanosecond, c.nanosecond);
        EXPECT_EQ(der::DateTime::from_unix_seconds(c.unix_seconds).unix_seconds(), c.unix_seconds);
    }
    const auto integer = bytes_of("02 01 00");
    der::Reader reader(integer);
    EXPECT_EQ(reader.read_time().error().kind, ErrorKind::UnexpectedTag);
}

TEST(DerReader, StringsConvertToUtf8) {
    struct Case {
        std::string_view hex, utf8;
    };
    // The T61String octet is taken as Latin-1, so E9 becomes U+00E9. BMPString uses two octets a
    // character and UniversalString four, high octet first: 4E 2D is U+4E2D and 00 01 F6 00 is
    // U+1F600.
    const Case kCases[] = {
        {"0C 03 E4 B8 AD", "\xE4\xB8\xAD"},     {"13 02 41 3D", "A="},  {"16 01 40", "@"},
        {"14 01 E9", "\xC3\xA9"},               {"1E 02 4E 2D", "\xE4\xB8\xAD"},
        {"1C 04 00 01 F6 00", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.hex));
        const auto input = bytes_of(c.hex);
        der::Reader reader(input);
        const der::Tag tag = reader.peek_tag().value();
        EXPECT_EQ(reader.read_string(tag).value(), c.utf8);
    }
}

TEST(DerReader, LossyStringsReplaceFaults) {
    struct Case {
        der::Tag tag;
        std::string_view hex;
        std::string utf8;
    };
    const std::string_view r = "\xEF\xBF\xBD";  // U+FFFD
    const std::string x2 = std::string(r) + std::string(r), x3 = x2 + std::string(r);
    // After E0 a second byte must be A0 or higher, so E0 and 80 are separate faults and the A
    // behind them survives; after ED it must be 9F or lower, so the surrogate makes three. F0 9F
    // 98 is a valid beginning and counts once. D83D DE00 joins to 0x10000 + 0x3D*0x400 + 0x200 =
    // 0x1F600.
    const Case kCases[] = {
        {tags::PrintableString, "41 FF 42", "A" + std::string(r) + "B"},
        {tags::Utf8String, "E4 B8 AD", "\xE4\xB8\xAD"},
        {tags::Utf8String, "E0 80 41", x2 + "A"},             // overlong: two faults
        {tags::Utf8String, "F0 9F 98", std::string(r)},                    // cut short: one maximal subpart
        {tags::Utf8String, "ED A0 80", x3},                   // a surrogate: three faults
        {tags::Ia5String, "80", std::string(r)},
        {tags::BmpString, "D8 3D DE 00", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {tags::BmpString, "D8 00 00 41", std::string(r) + "A"},
        {tags::BmpString, "00 41 00", "A" + std::string(r)},
        {tags::UniversalString, "00 00 D8 00 00 00 00 41", "?A"},
        {tags::T61String, "E9", "\xC3\xA9"},
        {tags::Integer, "41", "A"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tag.name() + " " + std::string(c.hex));
        EXPECT_EQ(der::string_to_utf8_lossy(c.tag, bytes_of(c.hex)), c.utf8);
    }
}

TEST(DerReader, ObjectIdentifierText) {
    struct Case {
        std::string_view hex, text;
    };
    // The first number holds two arcs as 40*first+second, with the first at most 2: 27 is 39, so
    // 0.39; 4F is 79, so 1.39; 50 is 80, so 2.0; 88 37 is 8*128+55 = 1079, so 2.999. In the last
    // row 82 is followed by nine more groups, giving 2*2^63 = 2^64.
    const Case kCases[] = {
        {"2A 81 1C CF 55 01 83 75", "1.2.156.10197.1.501"},
        {"2A 86 48 CE 3D 02 01", "1.2.840.10045.2.1"},
        {"2A 81 1C CF 55 01 82 2D", "1.2.156.10197.1.301"},
        {"00", "0.0"},
        {"27", "0.39"},
        {"4F", "1.39"},
        {"50", "2.0"},
        {"88 37", "2.999"},
        {"69 82 80 80 80 80 80 80 80 80 00", "2.25.18446744073709551616"},  // an arc of 2^64
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        const auto oid = der::Oid::from_content(bytes_of(c.hex)).value();
        EXPECT_EQ(oid.to_text(), c.text);
        EXPECT_EQ(der::Oid::from_text(c.text).value(), oid);
    }
    EXPECT_EQ(der::Oid::from_text("1.2.840.10045.2.1")->arcs().value(),
              (std::vector<std::uint64_t>{1, 2, 840, 10045, 2, 1}));
    // arcs() returns 64-bit numbers and so fails for this arc, although its text form converts
    // both ways above.
    EXPECT_FALSE(der::Oid::from_text("2.25.18446744073709551616")->arcs());

    // The texts break one rule or another: at least two arcs, a first arc of at most 2, a second
    // of at most 39 under 0 or 1, no empty arc, no leading zero, and nothing but digits and dots.
    for (const auto bad : {"", "1", "3.1", "1.40", "0.40", "1..2", "1.2.", "1.02", "a.b", "1.-2", " 1.2"}) {
        SCOPED_TRACE(bad);
        auto oid = der::Oid::from_text(bad);
        ASSERT_FALSE(oid);
        EXPECT_EQ(oid.error().kind, ErrorKind::InvalidArgument);
    }
}

// A record {r INTEGER, s INTEGER} read the way the record layers read theirs.
tl::expected<std::pair<codec::Bytes, codec::Bytes>, codec::Error> read_signature(codec::ByteView input) {
    der::Reader outer(input);
    // The child reader ends with the SEQUENCE, so the reads below cannot run on into bytes that
    // follow it.
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    auto r = codec::with_context(seq->read_integer(), "Signature.r");
    if (!r) return tl::unexpected(std::move(r.error()));
    auto s = codec::with_context(seq->read_integer(), "Signature.s");
    if (!s) return tl::unexpected(std::move(s.error()));
    // Without this check an extra element or stray octet inside the SEQUENCE would go unnoticed.
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    // Copies the integers into owned vectors, because callers pass temporary buffers that can be
    // gone before the pair is used.
    return std::pair{codec::Bytes(r->begin(), r->end()), codec::Bytes(s->begin(), s->end())};
}

TEST(DerReader, RecordFieldsCarryTheirContextAndOffset) {
    EXPECT_EQ(read_signature(bytes_of("30 06 02 01 01 02 01 01"))->first, codec::Bytes{1});
    // Bytes after the outer SEQUENCE are the caller's business; bytes inside it are not.
    EXPECT_TRUE(read_signature(bytes_of("30 06 02 01 01 02 01 01 FF FF")));
    auto inside = read_signature(bytes_of("30 07 02 01 01 02 01 01 00"));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind, ErrorKind::TrailingData);
    // The header takes 2 octets, r 3 and s 3, so the stray 00 sits at offset 8 of the whole input,
    // though it is at 6 within the SEQUENCE content.
    EXPECT_EQ(inside.error().offset, 8u);

    auto empty_r = read_signature(bytes_of("30 05 02 00 02 01 01"));
    ASSERT_FALSE(empty_r);
    EXPECT_EQ(empty_r.error().description(), "Signature.r: INTEGER has no content at offset 2");
    auto wrong_s = read_signature(bytes_of("30 06 02 01 01 04 01 01"));
    ASSERT_FALSE(wrong_s);
    EXPECT_EQ(wrong_s.error().description(), "Signature.s: expected INTEGER, found OCTET STRING at offset 5");
    auto missing_s = read_signature(bytes_of("30 03 02 01 01"));
    ASSERT_FALSE(missing_s);
    EXPECT_EQ(missing_s.error().kind, ErrorKind::Truncated);
    // An inner length that runs past its SEQUENCE is truncated even when the input goes on.
    auto overrun = read_signature(bytes_of("30 06 02 01 01 02 02 01 01"));
    ASSERT_FALSE(overrun);
    EXPECT_EQ(overrun.error().kind, ErrorKind::Truncated);
    EXPECT_EQ(overrun.error().context, std::vector<std::string>{"Signature.s"});
}

TEST(DerReader, OptionalAndExplicitFields) {
    // [0] EXPLICIT INTEGER 2, then INTEGER 5: the shape of a certificate's version and serial number.
    const auto input = bytes_of("A0 03 02 01 02 02 01 05");
    der::Reader reader(input);
    // An absent field is a success that holds nothing and leaves the position alone, so the next
    // read can ask for [0] at the same place.
    EXPECT_FALSE(reader.read_optional(der::context(1)).value());
    auto version = reader.read_optional(der::context(0)).value();
    ASSERT_TRUE(version);
    auto inner = reader.enter_tlv(*version).value();
    EXPECT_EQ(inner.read_int64().value(), 2);
    // 2 octets of [0] header plus 3 of INTEGER: the child counts from the start of the whole
    // input.
    EXPECT_EQ(inner.offset(), 5u);
    EXPECT_EQ(reader.read_int64().value(), 5);
    EXPECT_FALSE(reader.read_optional(der::context(3)).value());
    EXPECT_TRUE(reader.expect_end());
}

// Nests `depth` SEQUENCEs around an empty one, outermost first.
codec::Bytes nested(std::size_t depth) {
    // Lengths are worked out from the inside, since the size of a header depends on the length it
    // states: for depth 3 they are 0, 2 and 4, and the output is 30 04 30 02 30 00.
    std::vector<std::size_t> content_length{0};  // of each level, innermost first
    for (std::size_t i = 1; i < depth; ++i) {
        const std::size_t inner = content_length.back();
        content_length.push_back(inner + der::encode_header(der::tags::Sequence, inner).size());
    }
    codec::Bytes out;
    // Comparing before the decrement lets an unsigned index run down to 0, so the longest,
    // outermost header is written first.
    for (std::size_t i = depth; i-- > 0;) {
        const auto header = der::encode_header(der::tags::Sequence, content_length[i]);
        out.insert(out.end(), header.begin(), header.end());
    }
    return out;
}

TEST(DerReader, DepthBudget) {
    // 128 nested elements fit the default budget; the 129th fails, however deep the input goes.
    auto walk = [](codec::ByteView input, std::size_t budget) -> tl::expected<std::size_t, codec::Error> {
        der::Reader reader(input, der::ReaderOptions{budget});
        std::size_t entered = 0;
        while (!reader.at_end()) {
            auto child = reader.enter_sequence();
            if (!child) return tl::unexpected(std::move(child.error()));
            // Each level holds one child at most, so the walk can replace the reader with the
            // child. The remaining budget has to travel with it, or the depth limit would never be
            // reached.
            reader = std::move(*child);
            ++entered;
        }
        return entered;
    };
    EXPECT_EQ(walk(nested(128), der::kDefaultMaxDepth).value(), 128u);
    auto deep = walk(nested(129), der::kDefaultMaxDepth);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, ErrorKind::TooDeep);
    EXPECT_EQ(walk(nested(3), 2).error().kind, ErrorKind::TooDeep);

    EXPECT_TRUE(der::validate(nested(128)));
    // At 20000 levels a walk that ran out of call stack would crash; the last check, with its
    // larger budget, goes through all of them.
    const auto bomb = nested(20000);
    auto result = der::validate(bomb);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::TooDeep);
    EXPECT_TRUE(der::validate(bomb, der::ReaderOptions{100000})) << "the budget is the only limit";
}

TEST(DerReader, TrailingDataAtTheTopIsTheCallersChoice) {
    const auto input = bytes_of("05 00 05 00");
    // read_single ignores what follows the element unless told to refuse it; validate() below has
    // the opposite default.
    auto tlv = der::read_single(input);
    ASSERT_TRUE(tlv);
    EXPECT_EQ(tlv->encoded.size(), 2u);
    auto refused = der::read_single(input, der::TrailingData::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::TrailingData);
    EXPECT_EQ(refused.error().offset, 2u);
    EXPECT_EQ(der::validate(input).error().kind, ErrorKind::TrailingData);
    EXPECT_TRUE(der::validate(input, {}, der::TrailingData::Ignore));
}

}  // namespace
