/*
 * Pins hex encoding in both letter cases and with a separator, decoding of mixed case, and the
 * error kind and offset of refused input.
 */
#include <gtest/gtest.h>

#include "codec/hex.hpp"

namespace {

using codec::ErrorKind;

TEST(Hex, EncodesBothCasesAndDecodesEither) {
    const codec::Bytes data{0x00, 0x9f, 0xab, 0xff};
    EXPECT_EQ(codec::hex_encode(data), "009fabff");
    EXPECT_EQ(codec::hex_encode(data, codec::HexCase::Upper), "009FABFF");
    // Separated output is upper case without being asked, unlike plain hex_encode, whose default
    // is lower case.
    EXPECT_EQ(codec::hex_encode_separated(data, ':'), "00:9F:AB:FF");
    EXPECT_EQ(codec::hex_encode_separated({}, ':'), "");
    EXPECT_EQ(codec::hex_decode("009fabff").value(), data);
    EXPECT_EQ(codec::hex_decode("009FaBfF").value(), data);
    EXPECT_TRUE(codec::hex_decode("").value().empty());
}

TEST(Hex, RefusesOddLengthAndStrayCharacters) {
    struct Case {
        std::string_view text;
        ErrorKind kind;
        std::optional<std::size_t> offset;
    };
    // Only "abc" has an odd length; the other texts are even, so the stray character itself must
    // cause the refusal.
    const Case kCases[] = {
        {"abc", ErrorKind::InvalidLength, {}},  {"0g", ErrorKind::InvalidCharacter, 1},
        {" 0a ", ErrorKind::InvalidCharacter, 0}, {"0x00", ErrorKind::InvalidCharacter, 1},
        {"00:1", ErrorKind::InvalidCharacter, 2},  {"0a\n0", ErrorKind::InvalidCharacter, 2},
        {"\xc3\xa9", ErrorKind::InvalidCharacter, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        auto result = codec::hex_decode(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().offset, c.offset);
    }
    // "0011" decodes to two bytes, one more than the buffer holds.
    std::uint8_t small[1];
    EXPECT_EQ(codec::hex_decode_to("0011", small).error().kind, ErrorKind::InvalidLength);
}

}  // namespace
