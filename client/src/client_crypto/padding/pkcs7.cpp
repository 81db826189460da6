/*
 * Pads a buffer through the shared engine and strips padding in place; both refuse an empty
 * buffer.
 */
#include "client_crypto/padding/pkcs7.hpp"

#include <algorithm>

#include "crypto/pkcs7.hpp"

namespace talv::crypto {

tl::expected<void, std::string> pkcs7_add_padding(std::vector<std::uint8_t>& buffer, std::uint8_t block_size) {
    if (buffer.empty()) return tl::unexpected(std::string("empty block"));
    if (block_size == 0) return tl::unexpected(std::string("invalid block size"));
    ::crypto::Pkcs7Padding(block_size).pkcs7_pad(buffer);
    return {};
}

tl::expected<void, std::string> pkcs7_strip_padding(std::vector<std::uint8_t>& buffer) {
    if (buffer.empty()) return tl::unexpected(std::string("empty block"));
    const std::uint8_t p = buffer.back();
    // Has to precede `tail`, which would otherwise start before the buffer.
    if (p == 0 || p > buffer.size()) return {};
    const auto tail = buffer.end() - p;
    // With p = 3, 05 03 03 03 loses three bytes, while 05 03 03 stays whole.
    if (std::all_of(tail, buffer.end(), [p](std::uint8_t b) { return b == p; })) buffer.erase(tail, buffer.end());
    return {};
}

}  // namespace talv::crypto
