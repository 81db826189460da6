#pragma once
// UTF-8 for texts that arrive as bytes: one decoder, the validity check with the place and length
// of the first fault, lossy conversion, Unicode white-space trimming, and quoting for log lines.
// Overlong forms, surrogates and values above U+10FFFF are never valid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bytes.hpp"

namespace codec {

// One step of decoding at a position.
struct Utf8Step {
    char32_t code_point = 0;  // when valid
    std::size_t length = 0;   // bytes taken: the whole sequence, or for a fault its longest valid-looking prefix (at least 1)
    bool valid = false;
    bool cut_off = false;     // a fault only because the text ends inside the sequence
};

// Decodes the sequence starting at `pos` (which must be inside `bytes`).
Utf8Step decode_utf8(std::string_view bytes, std::size_t pos) noexcept;

// Where a byte string stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;           // bytes before the fault are valid UTF-8
    std::optional<std::size_t> error_len;  // length of the bad sequence; absent: cut off at the end

    // "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7"
    std::string describe() const;
};

// The first fault, or nothing when `bytes` is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8, each invalid sequence (a fault's `length` bytes) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(ByteView bytes) { return utf8_lossy(text_of(bytes)); }

// The longest prefix of `bytes` of at most `max_bytes` that does not end inside a valid UTF-8
// sequence (a byte that is not UTF-8 counts as a sequence of its own).
std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Unicode White_Space.
bool is_unicode_white_space(char32_t code_point) noexcept;

// `text` without Unicode white space at either end; a byte that is not UTF-8 stops the trimming
// on its side.
std::string_view trim_whitespace(std::string_view text) noexcept;

// `bytes` in double quotes for a log line: quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 written as \xNN. E.g. "/tmp/\xFF.sql".
std::string quote_escaped(std::string_view bytes);

}  // namespace codec
