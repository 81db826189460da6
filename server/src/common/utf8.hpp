#pragma once
// Whether a text is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace talv::server {

bool is_valid_utf8(std::string_view text);

}  // namespace talv::server
