#pragma once
// Helpers shared by the codec tests.

#include <string>
#include <string_view>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"

namespace codec::testing {

// Bytes from hex text with optional spaces, e.g. "30 06 02 01 01".
inline Bytes bytes_of(std::string_view spaced_hex) {
    std::string digits;
    for (const char c : spaced_hex) {
        if (c != ' ') digits += c;
    }
    return hex_decode(digits).value();
}

inline std::string hex_of(ByteView data) { return hex_encode(data, HexCase::Upper); }

}  // namespace codec::testing
