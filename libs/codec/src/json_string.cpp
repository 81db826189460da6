/*
 * Writes text as a quoted JSON string into a wiping buffer. One pass moves over the input, copying
 * stretches that need no escape whole and breaking them only at a quote, a backslash, a control
 * byte or malformed UTF-8. Malformed input is either replaced by U+FFFD or refused, and on refusal
 * the buffer is cut back to the length it had on entry.
 */
#include "codec/json_string.hpp"

namespace codec {

tl::expected<void, Utf8Error> append_json_string(WipingText& out, std::string_view text, NotUtf8 not_utf8) {
    const auto start = out.size();
    out.append("\"");
    // Runs of what is copied as it is go out in one piece.
    std::size_t run = 0;
    std::size_t at = 0;
    // Flushes [run, at) first, so the caller's escape lands after it. With run 2, at 5 and skipped
    // 1 it copies three bytes and leaves both positions at 6.
    const auto end_run = [&](std::size_t skipped) {
        out.append(text.substr(run, at - run));
        at += skipped;
        run = at;
    };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const auto step = decode_utf8(text, at);
            if (step.valid) {
                at += step.length;
                continue;
            }
            if (not_utf8 == NotUtf8::Refuse) {
                out.truncate(start);
                return tl::unexpected(Utf8Error{at, step.cut_off ? std::nullopt : std::optional(step.length)});
            }
            end_run(step.length);
            out.append("\xEF\xBF\xBD");
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        end_run(1);
        switch (byte) {
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                out.append({escaped, sizeof escaped});
            }
        }
    }
    out.append(text.substr(run));
    out.append("\"");
    return {};
}

}  // namespace codec
