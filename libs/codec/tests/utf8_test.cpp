/*
 * Runs UTF-8 checking, lossy conversion, trimming, prefix cutting and quoting over literal inputs,
 * many of them with raw bytes that are not valid UTF-8. The larger tests loop over tables of
 * inputs and expected results, and SCOPED_TRACE ties a failure to its row. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <optional>

#include "codec/utf8.hpp"

namespace {

using namespace codec;

TEST(Utf8, ChecksAndDescribesTheFirstFault) {
    struct Case {
        const char* name;
        std::string bytes;
        // Empty means the bytes are valid UTF-8; otherwise this is the exact text of describe().
        std::optional<std::string> error;
    };
    // Indexes and lengths count bytes, not characters. In "x\xE5\xBC(" the bytes E5 BC begin a
    // three-byte character and '(' breaks it, giving 2 bytes from index 1. "incomplete" is for
    // input that ends while the sequence could still be finished.
    const std::vector<Case> cases = {
        {"ascii", "abc", std::nullopt},
        {"empty", "", std::nullopt},
        {"chinese and emoji", "张三\xF0\x9F\x98\x80", std::nullopt},
        {"highest scalar", "\xF4\x8F\xBF\xBF", std::nullopt},
        {"lone continuation", "a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"lead byte FF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad third byte", "x\xE5\xBC(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"bad fourth byte", "\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"lead then letter", "\xB2" "a", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut off", "ab\xE5\xBC", "incomplete utf-8 byte sequence from index 2"},
        {"two-byte start cut off after three", "abc\xC3", "incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = check_utf8(c.bytes);
        // Stops the test on a mismatch, so *c.error below is read only when it holds a text.
        ASSERT_EQ(bad.has_value(), c.error.has_value());
        if (bad) {
            EXPECT_EQ(bad->describe(), *c.error);
        }
    }
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"张三", "张三"},
        {"a\x80z", "a\uFFFDz"},
        {"x\xE5\xBC(", "x\uFFFD("},              // a broken sequence is one replacement
        {"\xC0\xAF", "\uFFFD\uFFFD"},             // neither byte starts a valid sequence
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate's bytes each stand alone
        {"ab\xF0\x9F\x98", "ab\uFFFD"},           // cut off at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        // Whatever the input, the repaired text must itself pass the check.
        EXPECT_FALSE(check_utf8(utf8_lossy(c.bytes)));
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_whitespace(" \t\n 1234\r\n"), "1234");
    EXPECT_EQ(trim_whitespace("\u3000密码\u00A0"), "密码");
    EXPECT_EQ(trim_whitespace("a b"), "a b");
    EXPECT_EQ(trim_whitespace(" \u2003 "), "");
    EXPECT_EQ(trim_whitespace("\u200Bx"), "\u200Bx");  // zero-width space is no white space
    EXPECT_EQ(trim_whitespace(" \xF0"), "\xF0");       // a cut-off sequence is kept, never overread
    EXPECT_EQ(trim_whitespace(" \t\r\n\u00A0\u2003abc def\u3000\u2029 "), "abc def");
    // U+00E9 is the two bytes C3 A9, so both ends must be judged by character rather than by byte.
    EXPECT_EQ(trim_whitespace("\u00E9x\u00E9"), "\u00E9x\u00E9");
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace("\xC2\x20x\xC2"), "\xC2\x20x\xC2");  // bytes that only look like U+00A0 stay
}

TEST(Utf8, PrefixNeverEndsInsideASequence) {
    struct Case {
        const char* name;
        std::string bytes;
        // An upper limit: with 5, "ab" plus a four-byte character gives "ab", because a cut at 5
        // would split the character. Where the bytes form no sequence, the cut falls exactly at
        // the limit.
        std::size_t max_bytes;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"short enough", "abc", 3, "abc"},
        {"ascii cut", "abcdef", 4, "abcd"},
        {"nothing left", "\xE5\xBC\xA0", 0, ""},
        {"inside a three-byte character", "a\xE5\xBC\xA0", 3, "a"},
        {"after a three-byte character", "\xE5\xBC\xA0\xE4\xB8\x89", 3, "\xE5\xBC\xA0"},
        {"inside a four-byte character", "ab\xF0\x9F\x98\x80", 5, "ab"},
        {"after the lead byte", "\xF0\x9F\x98\x80", 1, ""},
        {"bytes that are not UTF-8 cut anywhere", "\xFF\xFE\xFD", 2, "\xFF\xFE"},
        {"lone continuation bytes", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_prefix(c.bytes, c.max_bytes), c.prefix);
    }
}

TEST(Utf8, QuotesForLogLines) {
    EXPECT_EQ(quote_escaped("/tmp/a b"), "\"/tmp/a b\"");
    // Quote, backslash and newline get short escapes, while another control character becomes its
    // hexadecimal code point in braces.
    EXPECT_EQ(quote_escaped("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u{1}\"");
    // Valid non-ASCII text passes unchanged; only the stray byte is escaped.
    EXPECT_EQ(quote_escaped("数据\xFF.db"), "\"数据\\xFF.db\"");
}

}  // namespace
