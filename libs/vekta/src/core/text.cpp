/*
 * Turns paths into printable UTF-8 and compares strings with ASCII-only case folding.
 */
#include "core/text.hpp"

#include "codec/utf8.hpp"

namespace vekta::core {

std::string display_path(const std::filesystem::path& path) {
    return codec::utf8_lossy(path.native());
}

// `lower` is not folded and must already be lower case: "SO" matches "so", but not the other way
// round.
bool equals_ascii_lowercase(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace vekta::core
