/*
 * Converts text into the zero-terminated form an SKF call takes, and a buffer of names back into
 * separate strings. Both directions refuse bad content as a whole: a NUL inside a text, or a name
 * that is not UTF-8.
 */
#include "skf/conventions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec/utf8.hpp"

namespace vekta::skf {

UkeyResult<CText> CText::from(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return tl::unexpected(
            UkeyError::invalid_parameter(fmt::format("nul byte found in provided data at position: {}", nul)));
    }
    // One zero byte more than the text, so the copy leaves the terminator in place: "abc" takes 4
    // bytes.
    codec::SecureBytes bytes(text.size() + 1, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return CText(std::move(bytes));
}

UkeyResult<std::vector<std::string>> parse_name_list(codec::ByteView buffer) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < buffer.size()) {
        if (buffer[at] == 0) {
            // An empty name ends the list; one between names (a GM/T 0016 list has none) is passed over.
            if (at + 1 >= buffer.size() || buffer[at + 1] == 0) break;
            ++at;
            continue;
        }
        const auto end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(), std::uint8_t{0});
        if (end == buffer.end()) break;
        const std::string_view name(reinterpret_cast<const char*>(buffer.data()) + at,
                                    static_cast<std::size_t>(end - buffer.begin()) - at);
        if (auto fault = codec::check_utf8(name)) return tl::unexpected(UkeyError::utf8(*fault));
        names.emplace_back(name);
        // Steps over the name and its zero byte: after "AB" at 0 the scan goes on at 3.
        at += name.size() + 1;
    }
    return names;
}

}  // namespace vekta::skf
