#pragma once
// PKCS#7 padding for block ciphers: n bytes of value n, 1 <= n <= block size.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/errors.hpp"

namespace crypto {

class Pkcs7Padding {
public:
    // Block sizes 1 to 255 pad; 0 (or above 255) is refused by every removal, and padding with it
    // leaves the buffer as it was.
    explicit Pkcs7Padding(std::uint64_t block_size) : m_block_size(block_size) {}
    std::uint64_t block_size() const { return m_block_size; }

    // Appends the padding; a whole buffer gets one more block.
    void pkcs7_pad(std::vector<std::uint8_t>& data) const;
    // Removes the padding in place, stopping at the first wrong byte. Pkcs7Error::InvalidDataLength for
    // an empty buffer or one that is not whole blocks; InvalidPadding otherwise. The buffer is unchanged
    // on failure.
    tl::expected<void, Pkcs7Error> pkcs7_unpad(std::vector<std::uint8_t>& data) const;
    // The same result in a new buffer, examining the whole last block without branching on its bytes.
    tl::expected<std::vector<std::uint8_t>, Pkcs7Error> pkcs7_unpad_ct(std::span<const std::uint8_t> data) const;
    // pkcs7_unpad, then further paddings while the buffer still ends in one; errors only from the first.
    tl::expected<void, Pkcs7Error> pkcs7_unpad_all(std::vector<std::uint8_t>& data) const;

private:
    std::uint64_t m_block_size;
};

}  // namespace crypto
