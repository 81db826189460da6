#include "protocol/serialize.hpp"

#include <array>

#include "common/utf8.hpp"

namespace talv::server::protocol {
namespace {

constexpr std::size_t kInitialCapacity = 128;

tl::expected<void, std::string> append_value(std::string& out, const nlohmann::json& value) {
    try {
        out += value.dump();
    } catch (const nlohmann::json::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
    return {};
}

// ,"key":"text" for a present optional text.
tl::expected<void, std::string> append_optional(std::string& out, std::string_view key, const std::optional<std::string>& text) {
    if (!text) return {};
    out += ",\"";
    out += key;
    out += "\":";
    return append_json_string(out, *text);
}

}  // namespace

tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) return tl::unexpected(std::string("[json.exception.type_error.316] invalid UTF-8 byte"));
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr std::array<char, 17> kHex{"0123456789abcdef"};
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
    return {};
}

tl::expected<void, std::string> serialize_ws_error(const WsErrorDetail& error, std::string& out) {
    out += "{\"code\":";
    if (auto done = append_json_string(out, error.code); !done) return done;
    out += ",\"message\":";
    if (auto done = append_json_string(out, error.message); !done) return done;
    if (error.details) {
        out += ",\"details\":";
        if (auto done = append_value(out, *error.details); !done) return done;
    }
    out.push_back('}');
    return {};
}

tl::expected<std::string, std::string> serialize_ws_response(const WsResponse& response) {
    std::string out;
    out.reserve(kInitialCapacity);
    out += "{\"id\":";
    if (auto done = append_json_string(out, response.id); !done) return tl::unexpected(done.error());
    out += ",\"op\":";
    if (auto done = append_json_string(out, response.op); !done) return tl::unexpected(done.error());
    out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (response.data) {
        out += ",\"data\":";
        if (auto done = append_value(out, *response.data); !done) return tl::unexpected(done.error());
    }
    if (response.error) {
        out += ",\"error\":";
        if (auto done = serialize_ws_error(*response.error, out); !done) return tl::unexpected(done.error());
    }
    out.push_back('}');
    return out;
}

tl::expected<std::string, std::string> serialize_ws_event(const WsEvent& event) {
    std::string out;
    out.reserve(kInitialCapacity);
    out += "{\"event\":";
    if (auto done = append_json_string(out, event.event); !done) return tl::unexpected(done.error());
    out += ",\"device_name\":";
    if (auto done = append_json_string(out, event.device_name); !done) return tl::unexpected(done.error());
    for (const auto& [key, text] : {std::pair<std::string_view, const std::optional<std::string>&>{"vendor", event.vendor},
                                    {"app_name", event.app_name},
                                    {"container_name", event.container_name},
                                    {"reason", event.reason}}) {
        if (auto done = append_optional(out, key, text); !done) return tl::unexpected(done.error());
    }
    out.push_back('}');
    return out;
}

}  // namespace talv::server::protocol
