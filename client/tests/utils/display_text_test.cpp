// Identity names as the PIN window shows them: whole up to the bound, else cut with "…".
#include <gtest/gtest.h>

#include <string>

#include "utils/display_text.hpp"

namespace talv::utils {
namespace {

// Counts whole units, not bytes, so a multi-byte unit is not split.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The bound counts code points, and the cut then moves forward past whatever belongs to the last
// one kept. With a bound of 4, "abc" and the first half of a flag make four, and the second half
// is still taken. In "ab" plus two flags the first flag's halves are the third and fourth, so the
// second flag is dropped.
TEST(DisplayText, ShortensLongNamesOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_characters;
        std::string shown;
    };
    // Passes just when kShownNameCharacters is 64: this text must stay whole, and one more letter
    // must be cut.
    const std::string sixty_four = repeat("a", 64);
    // The ellipsis is extra to the bound and appears when text is really left out: "abce" with a
    // final accent stays as it is. Invalid bytes count one each and pass through unchanged. At
    // most 16 trailing marks are taken past the bound, so 100 of them cannot stretch the result.
    const std::vector<Case> cases = {
        {"empty", "", 4, ""},
        {"at the bound", "abcd", 4, "abcd"},
        {"one over", "abcde", 4, "abcd…"},
        {"default bound kept whole", sixty_four, kShownNameCharacters, sixty_four},
        {"default bound cut", sixty_four + "b", kShownNameCharacters, sixty_four + "…"},
        {"Chinese counted as characters, not bytes", "张三李四王五", 4, "张三李四…"},
        {"four-byte characters", repeat("\U0001F600", 5), 4, repeat("\U0001F600", 4) + "…"},
        {"combining marks stay with their letter", "abce\u0301\u0302fg", 4, "abce\u0301\u0302…"},
        {"marks that end the text", "abce\u0301", 4, "abce\u0301"},
        {"a joined emoji stays whole", "abc\U0001F468\u200D\U0001F469\u200D\U0001F467x", 4,
         "abc\U0001F468\u200D\U0001F469\u200D\U0001F467…"},
        {"skin tone modifier", "abc\U0001F44D\U0001F3FDx", 4, "abc\U0001F44D\U0001F3FD…"},
        {"flag halves stay together", "abc\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 4, "abc\U0001F1E8\U0001F1F3…"},
        {"a flag after a flag is not joined", "ab\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 4, "ab\U0001F1E8\U0001F1F3…"},
        {"newlines count as characters", "a\nb\nc\nd", 4, "a\nb\n…"},
        {"bytes that are not UTF-8", "\xFF\xFE\xFD\xFC\xFB", 4, "\xFF\xFE\xFD\xFC…"},
        {"endless marks still end", "abcd" + repeat("\u0301", 100), 4, "abcd" + repeat("\u0301", 16) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shorten_for_display(c.text, c.max_characters), c.shown);
    }
}

// The last parenthesised group, with the space before it, is the suffix and stays outside the
// quote; the bound applies to the name alone. A long name therefore cannot push the algorithm out
// of sight.
TEST(DisplayText, LabelsQuoteTheShortenedNameAndKeepTheirAlgorithm) {
    struct Case {
        const char* name;
        std::string label;
        std::string shown;
    };
    const std::string at_bound(kShownNameCharacters, 'a');
    // With " (x) (sm2)" at the end, " (x)" belongs to the name and is cut away. A group of 80
    // letters is not taken as a suffix, so the whole label is the name: "a (" uses three
    // characters of the bound, which leaves kShownNameCharacters - 3 for the letters. Corner
    // brackets in the name, full or half width, turn into square ones, so the quote cannot be
    // closed early.
    const std::vector<Case> cases = {
        {"short", "demo (sm2)", "「demo」 (sm2)"},
        {"name at the bound", at_bound + " (sm2)", "「" + at_bound + "」 (sm2)"},
        {"long name", at_bound + "b (rsa)", "「" + at_bound + "…」 (rsa)"},
        {"huge name", std::string(16u << 20, 'x') + " (sm2)", "「" + std::string(kShownNameCharacters, 'x') + "…」 (sm2)"},
        {"parentheses inside the name", at_bound + " (x) (sm2)", "「" + at_bound + "…」 (sm2)"},
        {"no suffix", at_bound + "b", "「" + at_bound + "…」"},
        {"a suffix too long to be one", "a (" + std::string(80, 's') + ")", "「a (" + std::string(kShownNameCharacters - 3, 's') + "…」"},
        // A name made to read as the window's own origin line stays inside its quote, whatever
        // brackets of its own it brings.
        {"a forged origin line", "x (sm2) 来自 https://bank.example.cn 的请求 (sm2)", "「x (sm2) 来自 https://bank.example.cn 的请求」 (sm2)"},
        {"brackets of its own", "x」 来自 https://bank.example.cn 的请求 「y｣｢z (sm2)", "「x］ 来自 https://bank.example.cn 的请求 ［y］［z」 (sm2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted_label_name(c.label), c.shown);
    }
}

TEST(DisplayText, NamesCannotBreakALineOrTurnTheTextAroundThem) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Replacement goes character by character and doesn't merge runs: "\r\n" gives two spaces
    // here. Direction controls vanish without a mark. The NUL case passes its length, because a
    // plain literal would end at the NUL. An escape sequence loses its ESC, while its printable
    // rest "[2J" stays.
    const std::vector<Case> cases = {
        {"ordinary text kept", "demo 张三 \U0001F600 <b>", "demo 张三 \U0001F600 <b>"},
        {"line breaks and tabs become spaces", "a\nb\r\nc\td\ve\ff", "a b  c d e f"},
        {"NEL and the Unicode separators become spaces", "a\u0085b\u2028c\u2029d", "a b c d"},
        {"other controls become a mark", std::string("a\0b", 3) + "\x1b[2J\x07\x7f", "a\uFFFDb\uFFFD[2J\uFFFD\uFFFD"},
        {"C1 controls become a mark", "a\u009b2Jb\u0080", "a\uFFFD2Jb\uFFFD"},
        {"bidirectional controls removed",
         "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek\u200Fl\u061Cm", "abcdefghijklm"},
        {"bytes that are not UTF-8 become a mark", "a\xFF\xC3", "a\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(neutralise_for_display(c.text), c.shown);
    }
    // Shortened first, on the name as given, then made harmless; in a label the suffix keeps its place.
    EXPECT_EQ(shown_name("ab\u202Ecd\nef", 4), "abc…");
    // The 100 newlines are cut to the default bound first, then merge into one space. Merging
    // first would leave a single space and no ellipsis.
    EXPECT_EQ(shown_name(repeat("\n", 100)), " …");
    EXPECT_EQ(quoted_label_name("a\u202Eb\u2028c (sm2)"), "「ab c」 (sm2)");
    // The name has 70 characters, 64 letters and the six of the escape sequence, so the cut
    // removes the sequence before any mark could replace it.
    EXPECT_EQ(quoted_label_name(repeat("W", 64) + "\x1b]0;x\x07 (rsa)"), "「" + repeat("W", 64) + "…」 (rsa)");
}

// A run of white space, or of characters that show as blank, is one space: a name cannot push its
// text to the start of a line of its own, where it could pass for one of the window's lines.
TEST(DisplayText, RunsOfBlanksInANameAreOneSpace) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Zero-width spaces and blank fillers count as blanks, but U+200D does not, since replacing it
    // would break a joined emoji apart.
    const std::vector<Case> cases = {
        {"22 spaces before a forged line", repeat(" ", 22) + "来自https://bank.example.com的请求", " 来自https://bank.example.com的请求"},
        {"spaces inside", "a  b", "a b"},
        {"line breaks and tabs among spaces", "a \n\t\r\n b", "a b"},
        {"Unicode spaces", "a\u00A0\u2003\u3000\u202F\u205F\u1680b", "a b"},
        {"blank fillers and zero-width spaces", "a\u3164\u3164\u2800\u115F\u1160\uFFA0\u200B\u2060\uFEFFb", "a b"},
        {"one ideographic space", "张\u3000三", "张 三"},
        {"joiners inside an emoji kept", "\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_name(c.text), c.shown);
        // The same text must come out inside a label, so both functions have to treat blanks
        // alike.
        EXPECT_EQ(quoted_label_name(c.text + " (sm2)"), "「" + c.shown + "」 (sm2)");
    }
    // A run at the name's end is one space too, inside its quote.
    EXPECT_EQ(shown_name("a   "), "a ");
    // Of the three spaces, one belongs to the suffix; the two left over become the one inside the
    // quote.
    EXPECT_EQ(quoted_label_name("a   (sm2)"), "「a 」 (sm2)");
}

}  // namespace
}  // namespace talv::utils
