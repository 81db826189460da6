/*
 * Checks three text helpers, also on bytes that are not valid UTF-8: a validator that describes
 * the first fault, a trimmer for Unicode white space, and a quoter for log lines.
 */
#include <gtest/gtest.h>

#include <optional>

#include "utils/utf8.hpp"

using namespace talv::utils;

TEST(Utf8, ChecksAndDescribesTheFirstFault) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> error;
    };
    // The byte count covers the well-formed start of the broken sequence, and is at least 1. In
    // "x\xE5\xBC(" E5 opens three bytes at index 1, BC continues and "(" does not, giving 2; the
    // same two bytes at the end of the input are incomplete instead.
    const std::vector<Case> cases = {
        {"ascii", "abc", std::nullopt},
        {"chinese and emoji", "张三\xF0\x9F\x98\x80", std::nullopt},
        {"lone continuation", "a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad third byte", "x\xE5\xBC(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"cut off", "ab\xE5\xBC", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = check_utf8(c.bytes);
        ASSERT_EQ(bad.has_value(), c.error.has_value());
        if (bad) {
            EXPECT_EQ(bad->describe(), *c.error);
        }
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_whitespace(" \t\n 1234\r\n"), "1234");
    EXPECT_EQ(trim_whitespace("\u3000密码\u00A0"), "密码");
    EXPECT_EQ(trim_whitespace("a b"), "a b");
    EXPECT_EQ(trim_whitespace(" \u2003 "), "");
    EXPECT_EQ(trim_whitespace("\u200Bx"), "\u200Bx");  // zero-width space is no white space
    EXPECT_EQ(trim_whitespace(" \xF0"), "\xF0");       // a cut-off sequence is kept, never overread
}

TEST(Utf8, QuotesForLogLines) {
    EXPECT_EQ(quote_escaped("/tmp/a b"), "\"/tmp/a b\"");
    EXPECT_EQ(quote_escaped("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u{1}\"");
    // Valid multi-byte text stays readable; only the byte that cannot be decoded turns into a hex
    // escape.
    EXPECT_EQ(quote_escaped("数据\xFF.db"), "\"数据\\xFF.db\"");
}
