/*
 * Returns text of up to kOutsideTextBound bytes unchanged, and cuts longer text to a UTF-8 prefix
 * followed by its full size in bytes.
 */
#include "logging/outside_text.hpp"

#include <fmt/format.h>

#include "codec/utf8.hpp"

namespace talv::logging {

std::string bounded(std::string_view text) {
    if (text.size() <= kOutsideTextBound) return std::string(text);
    return fmt::format("{}…(共 {} 字节)", codec::utf8_prefix(text, kOutsideTextBound), text.size());
}

}  // namespace talv::logging
