// Stand-in for the codec's UTF-8 module (see the header).

#include "codec/utf8.hpp"

#include <fmt/format.h>

namespace codec {

// Finds the first byte sequence that breaks UTF-8 and lets callers word it or repair it.
// check_utf8 is the only scanner: describe turns its result into text, and utf8_lossy calls it
// again on what follows each fault. quote_escaped stands apart and works byte by byte without
// validating.
std::string Utf8Error::describe() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // Narrowing this range rejects overlong forms (E0 80, F0 80), surrogates (ED A0) and
        // values above U+10FFFF (F4 90) at the second byte.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // Every byte up to the end fitted, so more input could complete the sequence: "ab"
            // then E4 B8 gives index 2 and no length.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            const bool ok = k == 1 ? (d >= lo && d <= hi) : (d & 0xC0) == 0x80;
            // The failing byte is not counted, so a scan can resume on it: in E4 41 the length is
            // 1 and the 'A' survives.
            if (!ok) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const auto fault = check_utf8(bytes);
        if (!fault) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, fault->valid_up_to);
        out += "\xEF\xBF\xBD";
        // A cut-off tail becomes one U+FFFD. The skip is at least 1, so the loop ends.
        const std::size_t skip = fault->error_len ? *fault->error_len : bytes.size() - fault->valid_up_to;
        bytes.remove_prefix(fault->valid_up_to + skip);
    }
    return out;
}

std::string quote_escaped(std::string_view bytes) {
    std::string out = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace codec
