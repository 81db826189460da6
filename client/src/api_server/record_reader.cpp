/*
 * Turns the text after '?' into values that stand at the same index as their field in the record
 * shape. The query is cut at '&', and each pair at its first '=', before either side is decoded,
 * so an escaped %26 or %3D stays inside its key or value. A last pass over the shape then finds
 * required fields that never came.
 */
#include "api_server/record_reader.hpp"

#include <fmt/format.h>

#include "codec/utf8.hpp"

namespace talv::api_server {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The decoded bytes are read as UTF-8, as the form format says: a byte sequence that is not
    // UTF-8 becomes U+FFFD instead of reaching the store or a log line raw.
    return codec::utf8_lossy(out);
}

tl::expected<std::vector<codec::FieldValue>, codec::ReadFault> read_query_record(std::string_view query,
                                                                                const codec::RecordShape& shape) {
    std::vector<codec::FieldValue> values(shape.fields.size());
    std::vector<bool> seen(shape.fields.size(), false);
    std::size_t start = 0;
    // The last pair leaves `start` at size + 1, which ends the loop; an empty query makes one pass
    // over an empty pair.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const auto pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const auto key = form_decode(pair.substr(0, equals));
        // A key without '=' counts as present, with an empty text.
        auto value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            // Unknown keys match no field and are dropped, even when repeated.
            if (shape.fields[i].key != key) continue;
            // Keys are compared decoded, so "a=1&%61=2" repeats `a`.
            if (seen[i]) {
                return tl::unexpected(codec::ReadFault{codec::FaultClass::Data, fmt::format("duplicate field `{}`", key)});
            }
            seen[i] = true;
            values[i] = std::move(value);
            break;
        }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i] && shape.fields[i].presence == codec::Presence::Required) {
            return tl::unexpected(
                codec::ReadFault{codec::FaultClass::Data, fmt::format("missing field `{}`", shape.fields[i].key)});
        }
    }
    return values;
}

}  // namespace talv::api_server
