#pragma once
// Pieces shared by the text codecs: wording of character faults, character-pair tables.

#include <bit>
#include <cstdint>
#include <string>

namespace codec::detail {

// "'x'" for a printable ASCII character, "byte 0xNN" for anything else.
inline std::string describe_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kDigits[u >> 4] + kDigits[u & 15];
}

// Two characters packed so that storing the value with memcpy writes `first` then `second`; encoders
// write two characters per table load this way.
constexpr std::uint16_t char_pair(char first, char second) noexcept {
    const auto a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
    return std::endian::native == std::endian::little ? static_cast<std::uint16_t>(a | (b << 8))
                                                      : static_cast<std::uint16_t>((a << 8) | b);
}

}  // namespace codec::detail
