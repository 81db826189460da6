/*
 * Converts bytes to Base64 text and back, with lookup tables built at compile time for both
 * directions. Encoding sizes the output once, writes whole three-byte groups two characters at a
 * time, then handles one or two left-over bytes. Decoding checks the length, the padding and the
 * room in the output before it writes anything, runs through all groups but the last in a fast
 * loop, and treats the last group apart because only it may hold '='. The string and vector
 * versions size a buffer and hand it to the routines that do the work.
 */
#include "codec/base64.hpp"

#include <array>
#include <cstring>
#include <string>

#include "text_common.hpp"

namespace codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts the alphabet: a character's entry is its 6-bit value, and all others, '=' included, stay
// kInvalid. Decoding relies on '=' being invalid here to catch misplaced padding.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

// The two characters of every 12-bit value, in memory order.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
    std::array<std::uint16_t, 4096> table{};
    for (std::uint32_t v = 0; v < 4096; ++v) {
        // The upper six bits pick the first character and the lower six the second, so v = 1 gives
        // "AB".
        table[v] = detail::char_pair(kAlphabet[v >> 6], kAlphabet[v & 63]);
    }
    return table;
}
constexpr auto kPairs = make_pair_table();

Error invalid_character(std::string_view text, std::size_t at) {
    return Error::make(ErrorKind::InvalidCharacter, "invalid Base64 character " + detail::describe_char(text[at]), at);
}

}  // namespace

// Four bytes take (4 + 2) / 3 * 4 = 8 characters with padding, and 4 + 2 = 6 without, as a rest of
// one byte needs two characters and a rest of two needs three.
std::size_t base64_encoded_length(std::size_t size, Padding padding) noexcept {
    if (padding == Padding::Include) return (size + 2) / 3 * 4;
    return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Keeps what `out` already holds. `data` must not view `out`'s own buffer, since the resize may
// move it.
void base64_encode_append(ByteView data, std::string& out, Padding padding) {
    const std::size_t start = out.size();
    out.resize(start + base64_encoded_length(data.size(), padding));
    char* dst = out.data() + start;
    const std::uint8_t* src = data.data();
    std::size_t n = data.size();
    for (; n >= 3; n -= 3, src += 3, dst += 4) {
        // For "Man", v is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give
        // "Fu".
        const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        // Two characters per table load; built in a local so stores through char* cannot alias the input.
        const std::uint16_t hi = kPairs[v >> 12], lo = kPairs[v & 0xFFF];
        char group[4];
        std::memcpy(group, &hi, 2);
        std::memcpy(group + 2, &lo, 2);
        std::memcpy(dst, group, 4);
    }
    if (n == 0) return;
    // The missing bytes count as zero bits. A lone 0x4D gives v = 0x4D0000, hence "TQ" and then
    // "==" if padding is wanted.
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (n == 2 ? std::uint32_t{src[1]} << 8 : 0);
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    if (n == 2) *dst++ = kAlphabet[(v >> 6) & 63];
    if (padding == Padding::Include) {
        *dst++ = '=';
        if (n == 1) *dst++ = '=';
    }
}

std::string base64_encode(ByteView data, Padding padding) {
    std::string out;
    base64_encode_append(data, out, padding);
    return out;
}

// Looks only at the length and the last two characters, so the result says nothing about validity.
// A text of just "=" has no group and one pad; the comparison returns 0 there instead of wrapping
// below zero.
std::size_t base64_decoded_length(std::string_view text) noexcept {
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t groups = text.size() / 4;
    return groups * 3 >= pad ? groups * 3 - pad : 0;
}

// Returns the number of bytes written, which may be less than `out` holds. When a bad character or
// spare bit is found, groups decoded before it are already in `out`, so its contents count only on
// success.
tl::expected<std::size_t, Error> base64_decode_to(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 4 != 0) {
        // A stray character explains a wrong length better than the length does.
        for (std::size_t i = 0; i < text.size(); ++i) {
            // '=' is passed over here, so "QQ=" is reported as a wrong length and not as a bad
            // character.
            if (kDecode[static_cast<unsigned char>(text[i])] == kInvalid && text[i] != '=') {
                return tl::unexpected(invalid_character(text, i));
            }
        }
        return tl::unexpected(Error::make(ErrorKind::InvalidLength, "Base64 length " + std::to_string(text.size()) +
                                                                        " is not a multiple of 4"));
    }
    if (text.empty()) return std::size_t{0};

    // The last group may hold padding; every character before it must be in the alphabet.
    const std::size_t body = text.size() - 4;
    std::size_t pad = 0;
    if (text[text.size() - 1] == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t needed = text.size() / 4 * 3 - pad;
    if (out.size() < needed) {
        return tl::unexpected(Error::make(ErrorKind::InvalidLength, "output buffer of " + std::to_string(out.size()) +
                                                                        " bytes is too small for " +
                                                                        std::to_string(needed)));
    }

    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0; i < body; i += 4) {
        const std::uint8_t a = kDecode[src[i]], b = kDecode[src[i + 1]], c = kDecode[src[i + 2]],
                           d = kDecode[src[i + 3]];
        // Alphabet values are at most 63, so a single test on the four values joined by OR covers
        // the group. Only on failure does the scan below look for the culprit, and it must find
        // one.
        if (((a | b | c | d) & 0xC0) != 0) {  // only kInvalid has the top bits set
            std::size_t at = i;
            while (kDecode[src[at]] != kInvalid) ++at;
            if (text[at] == '=') {
                return tl::unexpected(Error::make(ErrorKind::InvalidPadding, "'=' before the end of the text", at));
            }
            return tl::unexpected(invalid_character(text, at));
        }
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *dst++ = static_cast<std::uint8_t>(v >> 16);
        *dst++ = static_cast<std::uint8_t>(v >> 8);
        *dst++ = static_cast<std::uint8_t>(v);
    }

    // Final group: "xxxx", "xxx=" or "xx==".
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = body + k;
        // Stops at the padding already counted. Any other '=' is met as an invalid character:
        // "A===" counts two pads and fails at index 1.
        if (k >= 4 - pad) break;
        const std::uint8_t d = kDecode[src[at]];
        if (d == kInvalid) {
            if (text[at] == '=') {
                return tl::unexpected(Error::make(ErrorKind::InvalidPadding, "'=' before the end of the text", at));
            }
            return tl::unexpected(invalid_character(text, at));
        }
        v |= std::uint32_t{d} << (18 - 6 * k);
    }
    // Hardening: bits below the last encoded byte must be zero, so every byte string has one text.
    const std::uint32_t spare_mask = pad == 2 ? 0xFFFFu : pad == 1 ? 0xFFu : 0u;
    if ((v & spare_mask) != 0) {
        return tl::unexpected(Error::make(ErrorKind::NonCanonicalBits,
                                          "non-zero unused bits in the last Base64 character",
                                          text.size() - pad - 1));
    }
    *dst++ = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) *dst++ = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) *dst++ = static_cast<std::uint8_t>(v);
    return needed;
}

tl::expected<Bytes, Error> base64_decode(std::string_view text) {
    // For a non-empty text whose length is a multiple of 4 this is exactly the size
    // base64_decode_to asks for; other lengths fail there before the buffer matters.
    Bytes out(base64_decoded_length(text));
    auto n = base64_decode_to(text, out);
    if (!n) return tl::unexpected(std::move(n.error()));
    out.resize(*n);
    return out;
}

}  // namespace codec
