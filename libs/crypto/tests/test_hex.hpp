/*
 * Parses hex text into bytes, prints bytes as hex and makes repeatable filler; parsing takes
 * either letter case but printing gives lower case, so compare bytes rather than text.
 */
#pragma once
// Hex and byte helpers for the cryptography tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"

namespace crypto_test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out;
    // -1 means no digit is pending; a space leaves it alone, so "3 F" still gives 63.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int v = nibble(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A last digit without a partner throws instead of being dropped; empty text gives no bytes.
    if (high >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

using codec::bytes_of;

// Deterministic filler so a failing case can be reproduced from its length alone.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> out(n);
    // Without the i >> 3 term the bytes would repeat every 256; with seed 0, byte 0 is 0 but byte
    // 256 is 32.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed * 7 + (i >> 3));
    return out;
}

}  // namespace crypto_test
