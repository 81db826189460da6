#pragma once
// Stand-in for the codec's UTF-8 module until it lands in libs/codec: the part of its interface the
// device library uses, with the same declarations. libs/vekta/CMakeLists.txt uses it only while
// libs/codec has no codec/utf8.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

// Where a byte string stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;           // bytes before the fault are valid UTF-8
    std::optional<std::size_t> error_len;  // length of the bad sequence; absent: cut off at the end

    // "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte sequence from index 7"
    std::string describe() const;
};

// The first fault, or nothing when `bytes` is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `bytes` in double quotes: quotes, backslashes and control characters escaped.
std::string quote_escaped(std::string_view bytes);

}  // namespace codec
