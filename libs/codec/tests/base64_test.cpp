/*
 * Checks the base64 codec against fixed answers, malformed texts and OpenSSL. The decoder is held
 * to a single spelling for each byte string, so the refusals expect an error kind together with
 * the offset of the offending character, or no offset where the length as a whole is at fault.
 * Random data then compares both directions with EVP_EncodeBlock.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "codec/base64.hpp"

namespace {

using codec::ErrorKind;

codec::Bytes bytes(std::string_view text) { return codec::Bytes(text.begin(), text.end()); }

TEST(Base64, KnownAnswers) {
    struct Case {
        std::string_view plain, padded, unpadded;
    };
    // The rows cover each remainder modulo three, and the last two reach the characters "/" and
    // "+".
    constexpr Case kCases[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},         {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79", "//79"}, {"\xfb\xef", "++8=", "++8"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.plain));
        EXPECT_EQ(codec::base64_encode(bytes(c.plain)), c.padded);
        EXPECT_EQ(codec::base64_encode(bytes(c.plain), codec::Padding::Omit), c.unpadded);
        EXPECT_EQ(codec::base64_encoded_length(c.plain.size(), codec::Padding::Omit), c.unpadded.size());
        // Only the padded form is decoded; the next test expects "Zg" without padding to be
        // refused.
        EXPECT_EQ(codec::base64_decode(c.padded).value(), bytes(c.plain));
    }
    // A 32-byte digest without padding is 43 characters.
    EXPECT_EQ(codec::base64_encode(codec::Bytes(32, 0xAB), codec::Padding::Omit).size(), 43u);
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
    struct Case {
        std::string_view name, text;
        ErrorKind kind;
        std::optional<std::size_t> offset;
    };
    // Some rows fix which fault wins: "Zm9v\n" has five characters, yet the bad character at 4 is
    // reported and not the length. In "Zh==" the h is 33, binary 100001, whose last four bits
    // belong to no byte and must be zero; g is 32 and passes. The NUL row needs its explicit
    // length, or the view would end at the NUL.
    const Case kCases[] = {
        {"missing padding", "Zg", ErrorKind::InvalidLength, {}},
        {"short padding", "Zg=", ErrorKind::InvalidLength, {}},
        {"appended line break", "Zm9v\n", ErrorKind::InvalidCharacter, 4},
        {"last character removed", "Zm9vYmF", ErrorKind::InvalidLength, {}},
        {"inner space", "Zm 9", ErrorKind::InvalidCharacter, 2},
        {"CR LF inside", "Zm9v\r\nYm", ErrorKind::InvalidCharacter, 4},
        {"tab in last group", "Zm9v\tmFy", ErrorKind::InvalidCharacter, 4},
        {"url-safe alphabet", "-_8=", ErrorKind::InvalidCharacter, 0},
        {"non-ascii byte", "Zm9\x80", ErrorKind::InvalidCharacter, 3},
        {"NUL byte", std::string_view("Zm\0v", 4), ErrorKind::InvalidCharacter, 2},
        {"character after padding", "Zg=a", ErrorKind::InvalidPadding, 2},
        {"all padding", "====", ErrorKind::InvalidPadding, 0},
        {"three pads", "Z===", ErrorKind::InvalidPadding, 1},
        {"padding mid-text", "Zg==Zm9v", ErrorKind::InvalidPadding, 2},
        {"non-canonical bits, two pads", "Zh==", ErrorKind::NonCanonicalBits, 1},
        {"non-canonical bits, one pad", "Zm9=", ErrorKind::NonCanonicalBits, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto result = codec::base64_decode(c.text);
        // ASSERT leaves the test here, because error() may be read only on a failed result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().description();
        EXPECT_EQ(result.error().offset, c.offset);
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(Base64, DecodeToChecksTheOutputSize) {
    // One byte short of the three that "Zm9v" decodes to.
    std::uint8_t out[2];
    auto result = codec::base64_decode_to("Zm9v", out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidLength);
    std::uint8_t exact[3];
    EXPECT_EQ(codec::base64_decode_to("Zm9v", exact).value(), 3u);
    // Padding is taken into account: four characters with one pad hold two bytes.
    EXPECT_EQ(codec::base64_decoded_length("Zm8="), 2u);
}

TEST(Base64, AgreesWithOpenSsl) {
    // Steps of 7 pass through every remainder modulo three: 0, 7 and 14 leave 0, 1 and 2.
    for (std::size_t size = 0; size < 200; size += 7) {
        codec::Bytes data(size);
        ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(size)), 1);
        // One character more than the encoding, because EVP_EncodeBlock also writes a closing NUL.
        // Its return value leaves the NUL out, so the resize below drops it: 7 bytes need 13 and
        // keep 12.
        std::string expected(4 * ((size + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                      static_cast<int>(size));
        expected.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(codec::base64_encode(data), expected) << size;
        EXPECT_EQ(codec::base64_decode(expected).value(), data) << size;
    }
    // A megabyte, as the HTTP API carries.
    codec::Bytes big(1 << 20);
    ASSERT_EQ(RAND_bytes(big.data(), static_cast<int>(big.size())), 1);
    EXPECT_EQ(codec::base64_decode(codec::base64_encode(big)).value(), big);
}

}  // namespace
