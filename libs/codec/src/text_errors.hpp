#pragma once
// Shared wording for character-level faults of the text codecs.

#include <string>

namespace codec::detail {

// "'x'" for a printable ASCII character, "byte 0xNN" for anything else.
inline std::string describe_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kDigits[u >> 4] + kDigits[u & 15];
}

}  // namespace codec::detail
