#pragma once
// Hexadecimal text: two digits per byte, no prefix or separators on input.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"

namespace codec {

enum class HexCase { Lower, Upper };

// Two digits per byte in the chosen case.
std::string hex_encode(ByteView data, HexCase letter_case = HexCase::Lower);

// Two digits per byte with `separator` between bytes, e.g. "AB:CD:EF" for fingerprints.
std::string hex_encode_separated(ByteView data, char separator, HexCase letter_case = HexCase::Upper);

// Decodes digits of either case. Errors: InvalidLength (odd number of digits),
// InvalidCharacter (anything else, white space included, with its offset).
tl::expected<Bytes, Error> hex_decode(std::string_view text);

// Same rules, into `out` (InvalidLength when it is smaller than text.size() / 2); returns the bytes written.
tl::expected<std::size_t, Error> hex_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace codec
