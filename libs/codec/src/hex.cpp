/*
 * Converts bytes to hexadecimal text and back through tables built at compile time. Plain encoding
 * fetches both digits of a byte in one lookup, while the separated form writes single digits
 * between prefilled separators. Decoding maps each character to its value or to a marker for no
 * digit; hex_decode allocates the buffer and leaves the checks to hex_decode_to.
 */
#include "codec/hex.hpp"

#include <array>
#include <cstring>

#include "text_common.hpp"

namespace codec {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    // Both cases map to the same value, so mixed input such as "aF" decodes to 0xAF.
    for (std::uint8_t i = 0; i < 16; ++i) {
        table[static_cast<unsigned char>(kLower[i])] = i;
        table[static_cast<unsigned char>(kUpper[i])] = i;
    }
    return table;
}
constexpr auto kDecode = make_decode_table();

// The two digits of every byte, in memory order.
constexpr std::array<std::uint16_t, 256> make_pair_table(const char* digits) {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        table[b] = detail::char_pair(digits[b >> 4], digits[b & 15]);
    }
    return table;
}
constexpr auto kLowerPairs = make_pair_table(kLower);
constexpr auto kUpperPairs = make_pair_table(kUpper);

}  // namespace

std::string hex_encode(ByteView data, HexCase letter_case) {
    const auto& pairs = letter_case == HexCase::Lower ? kLowerPairs : kUpperPairs;
    // Sized in full up front, because the loop writes through a raw pointer and cannot grow the
    // string.
    std::string out(data.size() * 2, '\0');
    char* dst = out.data();
    const std::uint8_t* src = data.data();
    for (std::size_t i = 0, n = data.size(); i < n; ++i) std::memcpy(dst + 2 * i, &pairs[src[i]], 2);
    return out;
}

std::string hex_encode_separated(ByteView data, char separator, HexCase letter_case) {
    // Needed before the size below: for zero bytes, 0 * 3 - 1 would wrap round to a huge length.
    if (data.empty()) return {};
    const char* digits = letter_case == HexCase::Lower ? kLower : kUpper;
    // Filled with separators first, so only digits are written later: three bytes take 8
    // characters, with separators left at 2 and 5.
    std::string out(data.size() * 3 - 1, separator);
    char* dst = out.data();
    for (const std::uint8_t b : data) {
        dst[0] = digits[b >> 4];
        dst[1] = digits[b & 15];
        dst += 3;
    }
    return out;
}

// Returns the number of bytes written, which may be less than the size of out. On an invalid
// character the bytes decoded before it are already in out.
tl::expected<std::size_t, Error> hex_decode_to(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) {
        return tl::unexpected(
            Error::make(ErrorKind::InvalidLength, "odd number of hex digits (" + std::to_string(text.size()) + ")"));
    }
    const std::size_t n = text.size() / 2;
    if (out.size() < n) {
        return tl::unexpected(Error::make(ErrorKind::InvalidLength, "output buffer of " + std::to_string(out.size()) +
                                                                        " bytes is too small for " + std::to_string(n)));
    }
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t hi = kDecode[src[2 * i]], lo = kDecode[src[2 * i + 1]];
        if (((hi | lo) & 0xF0) != 0) {  // only kInvalid has the high bits set
            // The first bad digit of the pair is reported: "4g" gives offset 1 and "gg" gives 0.
            const std::size_t at = hi == kInvalid ? 2 * i : 2 * i + 1;
            return tl::unexpected(Error::make(ErrorKind::InvalidCharacter,
                                              "invalid hex character " + detail::describe_char(text[at]), at));
        }
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return n;
}

tl::expected<Bytes, Error> hex_decode(std::string_view text) {
    // An odd length rounds down here and is then refused by hex_decode_to.
    Bytes out(text.size() / 2);
    auto n = hex_decode_to(text, out);
    if (!n) return tl::unexpected(std::move(n.error()));
    return out;
}

}  // namespace codec
