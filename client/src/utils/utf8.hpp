#pragma once
// UTF-8 checks and Unicode white-space trimming for texts that arrive as bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talv::utils {

// Where a byte string stops being UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are refused).
struct Utf8Error {
    std::size_t valid_up_to = 0;            // bytes before the fault are valid UTF-8
    std::optional<std::size_t> error_len;   // length of the bad sequence; absent: cut off at the end

    // e.g. "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7"
    std::string describe() const;
};

// The first fault, or nothing when `bytes` is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `text` without Unicode White_Space characters at either end (a byte that is not UTF-8 stops the
// trimming on that side).
std::string_view trim_whitespace(std::string_view text);

// `bytes` in double quotes for a log line: quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 written as \xNN. E.g. "/tmp/\xFF.sql".
std::string quote_escaped(std::string_view bytes);

}  // namespace talv::utils
