#pragma once
// Helpers shared by the SM2 tests: hex literals, and keys on OpenSSL's side.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"
#include "crypto/sm2/key.hpp"
#include "sm2_peers.hpp"

namespace sm2_test {

using Bytes = std::vector<std::uint8_t>;

// Hex with spaces allowed for reading.
inline Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact.push_back(c);
    return *codec::hex_decode(compact);
}
inline std::string to_hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b, codec::HexCase::Upper); }

using codec::bytes_of;

using sm2_peers::openssl_private_key;
using sm2_peers::openssl_public_key;
using sm2_peers::Pkey;

}  // namespace sm2_test
