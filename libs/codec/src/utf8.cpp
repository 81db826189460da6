/*
 * Decodes, checks, repairs, cuts, trims and quotes UTF-8 held in byte strings. The functions that
 * read text rest on one decoder, which takes a single sequence at a position and reports its code
 * point, its length and whether it was valid or cut off by the end of the input. A failed step
 * still has a length of at least one, so loops that advance by it keep moving.
 */
#include "codec/utf8.hpp"

#include <fmt/format.h>

namespace codec {

// `pos` must be below bytes.size(), because the lead byte is read without a check.
Utf8Step decode_utf8(std::string_view bytes, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true, false};
    // The second byte's range depends on the lead, which rules out overlong forms, surrogates and
    // values above U+10FFFF; later bytes are 80-BF.
    std::size_t width;
    unsigned char low = 0x80, high = 0xBF;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // 80-C1 and F5-FF cannot start a sequence, so just this byte is reported.
        return {0, 1, false, false};
    }
    for (std::size_t k = 1; k < width; ++k) {
        // k is the number of bytes accepted so far. E2 82 at the end of the input gives length 2
        // and cut off; E2 82 41 also gives length 2 but not cut off, and leaves 41 to be read on
        // its own.
        if (pos + k >= bytes.size()) return {0, k, false, true};
        const unsigned char b = byte(pos + k);
        if (b < low || b > high) return {0, k, false, false};
        low = 0x80, high = 0xBF;
        // Each later byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, width, true, false};
}

std::string Utf8Error::describe() const {
    // Without error_len the text ended inside a sequence that further bytes could have completed.
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const auto step = decode_utf8(bytes, pos);
        if (!step.valid) {
            if (step.cut_off) return Utf8Error{pos, std::nullopt};
            return Utf8Error{pos, step.length};
        }
        pos += step.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto step = decode_utf8(bytes, pos);
        if (step.valid) {
            out.append(bytes.substr(pos, step.length));
        } else {
            // One replacement stands for the whole broken piece, so 61 E2 82 62 becomes "a",
            // U+FFFD, "b". A single bad byte grows to three, so the result can exceed the
            // reservation.
            out += "\xEF\xBF\xBD";
        }
        pos += step.length;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes) noexcept {
    if (bytes.size() <= max_bytes) return bytes;
    // A sequence is at most four bytes: one that crosses the cut starts at most three before it.
    for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
        const std::size_t start = max_bytes - back;
        const auto step = decode_utf8(bytes, start);
        if (step.valid && start + step.length > max_bytes) return bytes.substr(0, start);
    }
    return bytes.substr(0, max_bytes);
}

// Expects a Unicode scalar value, as the range is not checked here. 0x20AC takes the third branch
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code points with Unicode's White_Space property; the zero width space U+200B is not one of
// them.
bool is_unicode_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto step = decode_utf8(text, 0);
        // Malformed bytes count as text and stop the trimming.
        if (!step.valid || !is_unicode_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    // From the end: a white-space character is at most three bytes; try each length that ends there.
    bool trimmed = true;
    while (!text.empty() && trimmed) {
        trimmed = false;
        for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            const auto step = decode_utf8(text, text.size() - len);
            // The length test makes sure the character reaches the end of the text: in "x ab" the
            // try with len 3 starts at the space, which decodes with length 1 and must stay.
            if (step.valid && step.length == len && is_unicode_white_space(step.code_point)) {
                text.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::string quote_escaped(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (c >= 0x80) {
            const auto step = decode_utf8(bytes, pos);
            if (step.valid) {
                out.append(bytes.substr(pos, step.length));
                pos += step.length;
            } else {
                // Steps by one byte, not by step.length, so that each bad byte is shown: a cut-off
                // E2 82 gives \xE2\x82.
                out += fmt::format("\\x{:02X}", c);
                ++pos;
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
        ++pos;
    }
    out += '"';
    return out;
}

}  // namespace codec
