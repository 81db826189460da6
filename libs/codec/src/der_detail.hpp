#pragma once
// Internals shared by the DER reader, writer and value helpers.

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/der.hpp"

namespace codec::der::detail {

inline Error error_at(ErrorKind kind, std::string message, std::size_t offset) {
    return Error::make(kind, std::move(message), offset);
}

// Appends the identifier octets of `tag` to any byte container.
template <class Out>
void put_tag(Out& out, Tag tag) {
    const auto leading = static_cast<std::uint8_t>((static_cast<std::uint8_t>(tag.tag_class) << 6) |
                                                   (tag.constructed() ? 0x20 : 0x00));
    if (tag.number < 31) {
        out.push_back(static_cast<std::uint8_t>(leading | tag.number));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(leading | 0x1F));
    std::uint8_t groups[5];
    int count = 0;
    for (std::uint32_t n = tag.number; n != 0; n >>= 7) groups[count++] = static_cast<std::uint8_t>(n & 0x7F);
    while (count-- > 0) out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0x00)));
}

// Appends the minimal definite length octets.
template <class Out>
void put_length(Out& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t bytes[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t n = length; n != 0; n >>= 8) bytes[count++] = static_cast<std::uint8_t>(n & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count-- > 0) out.push_back(bytes[count]);
}

bool is_printable_string_char(unsigned char c) noexcept;

bool is_valid_date_time(const DateTime& t) noexcept;

// The contents of a UTCTime or GeneralizedTime under DER rules.
tl::expected<Time, Error> parse_time(Tag tag, ByteView content);

}  // namespace codec::der::detail
