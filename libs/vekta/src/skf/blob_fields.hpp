#pragma once
// Small pieces the blob-handling wrappers share: little-endian 32-bit fields, the InvalidParameter
// refusal and strict Base64 input with the wrapper's own message.

#include <cstdint>
#include <string_view>
#include <utility>

#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "vekta/errors.hpp"

namespace vekta::skf {

inline std::uint32_t read_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline void write_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
tl::unexpected<UkeyError> fail(T&& text) {
    return tl::unexpected(UkeyError::invalid_parameter(std::forward<T>(text)));
}

// The bytes of a strict Base64 text, or InvalidParameter with `message`.
inline UkeyResult<codec::Bytes> decode_base64(std::string_view text, const char* message) {
    auto bytes = codec::base64_decode(text);
    if (!bytes) return fail(message);
    return std::move(*bytes);
}

}  // namespace vekta::skf
