#include "utils/display_text.hpp"

#include "codec/utf8.hpp"

namespace talv::utils {
namespace {

// How many joining code points a cut may take along beyond its bound, so that a base character
// keeps its marks but a text of endless marks still ends.
constexpr std::size_t kMaxJoinedMarks = 16;
constexpr std::string_view kEllipsis = "\u2026";
// Where a label's suffix " (...)" may start, counted from its end: algorithm names are short.
constexpr std::size_t kMaxLabelSuffix = 32;

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Code points that belong to the character before them: combining marks, variation selectors,
// emoji modifiers and tags, and the zero-width joiner.
bool joins_previous(char32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
           (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || (cp >= 0x0E31 && cp <= 0x0E3A) ||
           (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200D ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0x302A && cp <= 0x302F) || (cp >= 0x3099 && cp <= 0x309A) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
           (cp >= 0xE0020 && cp <= 0xE007F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

bool breaks_line(char32_t cp) { return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// White space, and the characters that show as blank or as nothing at all (fillers, zero-width
// spaces and joiners between words): a run of them is as good as a run of spaces for pushing text
// to where the window's own lines start.
bool is_blank(char32_t cp) {
    return codec::is_unicode_white_space(cp) || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF || cp == 0x180E ||
           cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x2800;
}

struct Char {
    char32_t code_point;  // 0xFFFFFFFF for a byte that is not UTF-8
    std::size_t length;
};

Char char_at(std::string_view text, std::size_t pos) {
    const auto step = codec::decode_utf8(text, pos);
    if (!step.valid) return {0xFFFFFFFF, 1};
    return {step.code_point, step.length};
}

}  // namespace

std::string shorten_for_display(std::string_view text, std::size_t max_characters) {
    std::size_t pos = 0;
    std::size_t taken = 0;
    char32_t last = 0;
    std::size_t indicators = 0;  // regional indicators in a row at the end of what is taken
    while (pos < text.size() && taken < max_characters) {
        const Char c = char_at(text, pos);
        indicators = is_regional_indicator(c.code_point) ? indicators + 1 : 0;
        last = c.code_point;
        pos += c.length;
        ++taken;
    }
    if (pos == text.size()) return std::string(text);
    // Keep the last character whole: its marks, what a joiner joins to it, the other half of a flag.
    for (std::size_t extra = 0; pos < text.size() && extra < kMaxJoinedMarks; ++extra) {
        const Char c = char_at(text, pos);
        const bool joins = joins_previous(c.code_point) || last == 0x200D ||
                           (indicators % 2 == 1 && is_regional_indicator(c.code_point));
        if (!joins) break;
        indicators = is_regional_indicator(c.code_point) ? indicators + 1 : 0;
        last = c.code_point;
        pos += c.length;
    }
    if (pos == text.size()) return std::string(text);
    std::string shown(text.substr(0, pos));
    shown += kEllipsis;
    return shown;
}

std::string quoted_label_name(std::string_view label) {
    const auto quoted = [](std::string_view name) {
        // A bracket of the name's own would close the quote early and let what follows read as the window's.
        std::string shown = shown_name(name);
        for (const auto& [bracket, stand_in] : {std::pair{std::string_view("\u300C"), std::string_view("\uFF3B")},
                                                std::pair{std::string_view("\uFF62"), std::string_view("\uFF3B")},
                                                std::pair{std::string_view("\u300D"), std::string_view("\uFF3D")},
                                                std::pair{std::string_view("\uFF63"), std::string_view("\uFF3D")}}) {
            for (auto at = shown.find(bracket); at != std::string::npos; at = shown.find(bracket, at + stand_in.size()))
                shown.replace(at, bracket.size(), stand_in);
        }
        return "\u300C" + shown + "\u300D";
    };
    if (!label.empty() && label.back() == ')') {
        const std::size_t from = label.size() > kMaxLabelSuffix ? label.size() - kMaxLabelSuffix : 0;
        // Only the tail is searched: the name before it may be megabytes long.
        if (const auto open = label.substr(from).rfind(" ("); open != std::string_view::npos)
            return quoted(label.substr(0, from + open)) + collapse_blanks(neutralise_for_display(label.substr(from + open)));
    }
    return quoted(label);
}

std::string neutralise_for_display(std::string_view text) {
    constexpr std::string_view kReplacement = "\uFFFD";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Char c = char_at(text, pos);
        if (c.code_point == 0xFFFFFFFF) {
            shown += kReplacement;
        } else if (breaks_line(c.code_point)) {
            shown += ' ';
        } else if (is_control(c.code_point)) {
            shown += kReplacement;
        } else if (!is_bidi_control(c.code_point)) {
            shown += text.substr(pos, c.length);
        }
        pos += c.length;
    }
    return shown;
}

std::string collapse_blanks(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    bool in_run = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Char c = char_at(text, pos);
        const bool blank = is_blank(c.code_point);
        if (!blank) {
            shown += text.substr(pos, c.length);
        } else if (!in_run) {
            shown += ' ';
        }
        in_run = blank;
        pos += c.length;
    }
    return shown;
}

std::string shown_name(std::string_view text, std::size_t max_characters) {
    return collapse_blanks(neutralise_for_display(shorten_for_display(text, max_characters)));
}

}  // namespace talv::utils
