#pragma once
// PKCS#7 padding: p bytes of value p. Stripping is lenient: a buffer whose end is not a padding is
// left as it is, and that is not an error.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace talv::crypto {

// Appends p = block_size − (length mod block_size) bytes of value p. Errors: "empty block" for an
// empty buffer, "invalid block size" for a block size of 0.
tl::expected<void, std::string> pkcs7_add_padding(std::vector<std::uint8_t>& buffer, std::uint8_t block_size);
// Removes the last p bytes when p (the last byte) is not 0, not above the length and all of them
// equal p; otherwise leaves the buffer unchanged. Error: "empty block" for an empty buffer.
tl::expected<void, std::string> pkcs7_strip_padding(std::vector<std::uint8_t>& buffer);

}  // namespace talv::crypto
