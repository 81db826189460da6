#pragma once
// A text as a JSON string, byte for byte as the JSON library's dump writes it: quotes, backslashes
// and control characters escaped, everything else as its UTF-8 bytes. Written into a wiping text,
// since what it writes may carry a PIN.

#include <string_view>

#include <tl/expected.hpp>

#include "codec/secret.hpp"
#include "codec/utf8.hpp"

namespace codec {

// What the writer does with bytes that are not UTF-8.
enum class NotUtf8 {
    Refuse,   // fails, as the library's dump does by default
    Replace,  // each such sequence becomes U+FFFD, as the dump does with error_handler_t::replace
};

// Appends `text` in double quotes: \" \\ \b \f \n \r \t, \u00xx in lower case for the other control
// characters, everything else as it is. Fails only under NotUtf8::Refuse, with the first fault,
// leaving `out` as it was.
tl::expected<void, Utf8Error> append_json_string(WipingText& out, std::string_view text, NotUtf8 not_utf8);

}  // namespace codec
