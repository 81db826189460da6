/*
 * Writes replies, events and error details as compact JSON text, appending piece by piece in a
 * fixed key order instead of building a JSON object first. Keys and braces are literals, texts go
 * through the checked string writer, and free-form values through nlohmann's dump. The first
 * failing piece ends the whole writing: its error is handed up, and for replies and events the
 * half-built text is dropped.
 */
#include "protocol/serialize.hpp"

#include <codec/json_string.hpp>
#include <codec/secret.hpp>

namespace talv::server::protocol {
namespace {

constexpr std::size_t kInitialCapacity = 128;

tl::expected<void, std::string> append_json_string(codec::WipingText& out, std::string_view text) {
    if (codec::append_json_string(out, text, codec::NotUtf8::Refuse)) return {};
    return tl::unexpected(std::string("[json.exception.type_error.316] invalid UTF-8 byte"));
}

tl::expected<void, std::string> append_value(codec::WipingText& out, const nlohmann::json& value) {
    try {
        // dump() throws on a text that is not UTF-8; it finishes before append starts, so no half
        // value is written.
        out.append(value.dump());
    } catch (const nlohmann::json::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
    return {};
}

// ,"key":"text" for a present optional text.
tl::expected<void, std::string> append_optional(codec::WipingText& out, std::string_view key,
                                                const std::optional<std::string>& text) {
    // An absent text writes nothing, not even null; an empty one still writes its key with "". The
    // comma leads, so another member must already stand before this one.
    if (!text) return {};
    out.append(",\"");
    out.append(key);
    out.append("\":");
    return append_json_string(out, *text);
}

tl::expected<void, std::string> append_error(codec::WipingText& out, const WsErrorDetail& error) {
    out.append("{\"code\":");
    if (auto done = append_json_string(out, error.code); !done) return done;
    out.append(",\"message\":");
    if (auto done = append_json_string(out, error.message); !done) return done;
    // Left out when absent. A locked PIN gives {"code":"PIN_LOCKED","message":"PIN
    // 已锁定","details":{"remaining_retries":0}}.
    if (error.details) {
        out.append(",\"details\":");
        if (auto done = append_value(out, *error.details); !done) return done;
    }
    out.append("}");
    return {};
}

}  // namespace

tl::expected<void, std::string> serialize_ws_error(const WsErrorDetail& error, std::string& out) {
    codec::WipingText text(out);
    return append_error(text, error);
}

tl::expected<std::string, std::string> serialize_ws_response(const WsResponse& response) {
    std::string text;
    text.reserve(kInitialCapacity);
    codec::WipingText out(text);
    out.append("{\"id\":");
    if (auto done = append_json_string(out, response.id); !done) return tl::unexpected(done.error());
    out.append(",\"op\":");
    if (auto done = append_json_string(out, response.op); !done) return tl::unexpected(done.error());
    // ok comes from the flag, while data and error below follow their own presence, so a reply
    // must come from the constructors that keep the three in step.
    out.append(response.ok ? ",\"ok\":true" : ",\"ok\":false");
    if (response.data) {
        out.append(",\"data\":");
        if (auto done = append_value(out, *response.data); !done) return tl::unexpected(done.error());
    }
    if (response.error) {
        out.append(",\"error\":");
        if (auto done = append_error(out, *response.error); !done) return tl::unexpected(done.error());
    }
    out.append("}");
    return text;
}

tl::expected<std::string, std::string> serialize_ws_event(const WsEvent& event) {
    std::string text;
    text.reserve(kInitialCapacity);
    codec::WipingText out(text);
    out.append("{\"event\":");
    if (auto done = append_json_string(out, event.event); !done) return tl::unexpected(done.error());
    out.append(",\"device_name\":");
    if (auto done = append_json_string(out, event.device_name); !done) return tl::unexpected(done.error());
    // The list's order is the order on the wire. The pairs hold references into event, so no text
    // is copied.
    for (const auto& [key, value] : {std::pair<std::string_view, const std::optional<std::string>&>{"vendor", event.vendor},
                                     {"app_name", event.app_name},
                                     {"container_name", event.container_name},
                                     {"reason", event.reason}}) {
        if (auto done = append_optional(out, key, value); !done) return tl::unexpected(done.error());
    }
    out.append("}");
    return text;
}

}  // namespace talv::server::protocol
