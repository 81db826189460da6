// Base64 decoder: never crashes, and whatever it accepts is the one canonical text of its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/base64.hpp"
#include "codec/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = codec::base64_decode(text)) {
        if (codec::base64_encode(*decoded) != text) std::abort();
        if (decoded->size() != codec::base64_decoded_length(text)) std::abort();
    }
    // Hex shares the shape: accepted text re-encodes to itself up to letter case.
    if (auto decoded = codec::hex_decode(text)) {
        const auto lower = codec::hex_encode(*decoded);
        if (lower.size() != text.size()) std::abort();
        for (std::size_t i = 0; i < size; ++i) {
            const char c = text[i] >= 'A' && text[i] <= 'F' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
            if (c != lower[i]) std::abort();
        }
    }
    return 0;
}
