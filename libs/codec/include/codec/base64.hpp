#pragma once
// Strict standard Base64 (RFC 4648 section 4: A-Z a-z 0-9 + /). The decoder accepts exactly the texts the
// encoder produces: canonical "=" padding, no white space or line breaks, and zero unused low bits in
// the last character (a text that differs only there would decode to the same bytes, so it is refused).

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"

namespace codec {

enum class Padding { Include, Omit };

// The encoded length of `size` bytes.
std::size_t base64_encoded_length(std::size_t size, Padding padding = Padding::Include) noexcept;

// Encodes `data`; with Padding::Omit the trailing "=" characters are left out (e.g. 43 characters for 32 bytes).
std::string base64_encode(ByteView data, Padding padding = Padding::Include);

// Appends the encoding of `data` to `out` (no intermediate allocation beyond growing `out`).
void base64_encode_append(ByteView data, std::string& out, Padding padding = Padding::Include);

// Decodes padded standard Base64. Errors: InvalidCharacter (with the offset of the character),
// InvalidLength (not a multiple of 4), InvalidPadding, NonCanonicalBits. The empty text decodes to no bytes.
tl::expected<Bytes, Error> base64_decode(std::string_view text);

// Same rules; writes into `out` and returns the number of bytes written. InvalidLength when `out` is
// smaller than base64_decoded_length(text). Use it to decode secrets straight into a wiping buffer.
tl::expected<std::size_t, Error> base64_decode_to(std::string_view text, std::span<std::uint8_t> out);

// The number of bytes `text` decodes to if it is valid (its length and padding decide it).
std::size_t base64_decoded_length(std::string_view text) noexcept;

}  // namespace codec
