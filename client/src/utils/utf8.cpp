/*
 * Validates UTF-8, trims white space from both ends of a text and quotes bytes for logs.
 * Validation is the work of check_utf8; decode_at just computes a code point from the width its
 * lead byte implies. quote_escaped therefore asks check_utf8 before it decodes, while
 * trim_whitespace decodes directly.
 */
#include "utils/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace talv::utils {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point starting at `pos`; sets `len` to its length. A sequence cut off by the
// end of the text reads as one byte that is no white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char c = b(0);
    if (c < 0x80) { len = 1; return c; }
    const std::size_t width = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the reads below inside the text. U+FFFD is not white space, so trimming stops here.
    if (pos + width > text.size()) { len = 1; return 0xFFFD; }
    if (c < 0xE0) { len = 2; return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F); }
    // E3 80 80 gives 3 << 12 with two zero parts, which is U+3000.
    if (c < 0xF0) { len = 3; return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string Utf8Error::describe() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t width = 0;
        // Narrowed for four lead bytes: E0 and F0 raise `lo` to refuse overlong forms, ED lowers
        // `hi` to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
        if (c >= 0xC2 && c <= 0xDF) width = 2;
        else if (c >= 0xE0 && c <= 0xEF) { width = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { width = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        else return Utf8Error{i, 1};
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            const bool ok = k == 1 ? (d >= lo && d <= hi) : is_continuation(d);
            // `k` counts the bytes accepted before the bad one: E3 80 41 reports a length of 2.
            if (!ok) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    // For a text of nothing but white space `begin` is already at the end, and the result is
    // empty.
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte, never past `begin`. In 61 E3 80 80
        // `start` moves from 3 to 1, and the three bytes go together.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string quote_escaped(std::string_view bytes) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            // Four bytes hold the longest sequence. Only a fault at index 0 concerns this
            // character: in C3 A9 FF the fault is at 2, so C3 A9 is copied as it is.
            if (auto bad = check_utf8(bytes.substr(i, 4)); bad && bad->valid_up_to == 0) {
                out += fmt::format("\\x{:02X}", c);
                // Advances one byte, so the next is judged afresh: E3 80 41 comes out as
                // \xE3\x80A.
                ++i;
            } else {
                std::size_t len = 0;
                decode_at(bytes, i, len);
                out.append(bytes.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace talv::utils
