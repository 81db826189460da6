#pragma once
// Small helpers shared by the cipher tests.

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "test_hex.hpp"

namespace crypto_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) { return from_hex(text); }

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace crypto_test
