/*
 * Turns one frame's text into a typed event or response, in two passes: the text is first parsed
 * as plain JSON to see which keys it has, then read again as a record against the matching field
 * table. The readers take the resulting values by position, so tables and readers have to agree.
 * The remaining functions work on the finished structs: they render them for the log, pick a text
 * out of a reply's data and classify its error.
 */
#include "services/ws_client/messages.hpp"

#include <array>
#include <memory>

#include <codec/json_record.hpp>
#include <codec/utf8.hpp>

namespace talv::services::ws_client {
namespace {

using codec::FieldKind;
using codec::FieldShape;
using codec::Presence;

// The order is binding: read_response takes these values as e[0] to e[2]. A field added or moved
// here needs the same change there, and the same holds for the other two tables and their readers.
constexpr std::array kErrorFields{
    FieldShape{"code", FieldKind::Text, Presence::Required},
    FieldShape{"message", FieldKind::Text, Presence::Required},
    FieldShape{"details", FieldKind::Json, Presence::Optional},
};
const codec::RecordShape kErrorShape{"struct WsErrorDetail", "struct WsErrorDetail with 3 elements", kErrorFields};

const std::array kResponseFields{
    FieldShape{"id", FieldKind::Text, Presence::Required},
    FieldShape{"op", FieldKind::Text, Presence::Required},
    FieldShape{"ok", FieldKind::Boolean, Presence::Required},
    FieldShape{"data", FieldKind::Json, Presence::Optional},
    FieldShape{"error", FieldKind::OptionalRecord, Presence::Optional, &kErrorShape},
};
const codec::RecordShape kResponseShape{"struct WsResponse", "struct WsResponse with 5 elements", kResponseFields};

constexpr std::array kEventFields{
    FieldShape{"event", FieldKind::Text, Presence::Required},
    FieldShape{"device_name", FieldKind::Text, Presence::Required},
    FieldShape{"vendor", FieldKind::OptionalText, Presence::Optional},
    FieldShape{"app_name", FieldKind::OptionalText, Presence::Optional},
    FieldShape{"container_name", FieldKind::OptionalText, Presence::Optional},
    FieldShape{"reason", FieldKind::OptionalText, Presence::Optional},
};
const codec::RecordShape kEventShape{"struct WsEvent", "struct WsEvent with 6 elements", kEventFields};

// Moves the text out, so a slot can be read only once. std::get throws when the slot holds another
// type, which is why this serves only fields declared as required text.
std::string text_of(codec::FieldValue& value) { return std::move(std::get<std::string>(value)); }

std::optional<std::string> optional_text(codec::FieldValue& value) {
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return std::nullopt;
}

// A free value; null reads as absent.
std::optional<nlohmann::json> optional_json(codec::FieldValue& value) {
    auto* json = std::get_if<nlohmann::json>(&value);
    if (json == nullptr || json->is_null()) return std::nullopt;
    return std::move(*json);
}

std::optional<WsEvent> read_event(std::string_view text) {
    auto values = codec::read_json_record(text, kEventShape);
    if (!values) return std::nullopt;
    auto& v = *values;
    return WsEvent{text_of(v[0]), text_of(v[1]), optional_text(v[2]), optional_text(v[3]), optional_text(v[4]),
                   optional_text(v[5])};
}

std::optional<WsResponse> read_response(std::string_view text) {
    auto values = codec::read_json_record(text, kResponseShape);
    if (!values) return std::nullopt;
    auto& v = *values;
    WsResponse response{text_of(v[0]), text_of(v[1]), std::get<bool>(v[2]), optional_json(v[3]), std::nullopt};
    // The slot may hold another alternative or a null pointer; in both cases `error` stays empty,
    // even for a reply whose `ok` is false.
    if (auto* error = std::get_if<std::shared_ptr<codec::RecordValues>>(&v[4]); error && *error) {
        auto& e = (*error)->values;
        response.error = WsErrorDetail{text_of(e[0]), text_of(e[1]), optional_json(e[2])};
    }
    return response;
}

}  // namespace

std::optional<WsIncoming> parse_ws_message(std::string_view text) {
    // This value serves only to look at the keys; the record readers get the original text again.
    auto value = codec::read_json_value(text, 127);
    if (!value || !value->is_object()) return std::nullopt;
    // An object with `event` is only ever an event, whatever else it holds.
    if (value->contains("event")) {
        if (auto event = read_event(text)) return WsIncoming{std::move(*event)};
        // Returning here keeps a malformed event from being tried as a response, even when it also
        // carries `id` and `op`.
        return std::nullopt;
    }
    if (value->contains("id") && value->contains("op")) {
        if (auto response = read_response(text)) return WsIncoming{std::move(*response)};
    }
    return std::nullopt;
}

std::string debug_string(const std::optional<std::string>& text) {
    return text ? "Some(" + codec::quote_escaped(*text) + ")" : "None";
}

std::string debug_string(const WsErrorDetail& error) {
    std::string out = "WsErrorDetail { code: " + codec::quote_escaped(error.code) +
                      ", message: " + codec::quote_escaped(error.message) + ", details: ";
    // An indent of -1 keeps the dump on one line, and the replace handler substitutes invalid
    // UTF-8, where the default handler would throw.
    out += error.details ? "Some(" + error.details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")"
                         : "None";
    return out + " }";
}

std::string debug_string(const std::optional<WsErrorDetail>& error) {
    return error ? "Some(" + debug_string(*error) + ")" : "None";
}

// `ok` is not consulted, so a refusal's data is searched too. A member that is an empty string
// comes back as an empty text, not as nothing.
std::optional<std::string> reply_text(const WsResponse& reply, std::string_view name) {
    if (!reply.data || !reply.data->is_object()) return std::nullopt;
    const auto found = reply.data->find(name);
    if (found == reply.data->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool login_lost(const std::optional<WsErrorDetail>& error) {
    if (!error) return false;
    if (error->code == "PIN_NOT_VERIFIED") return true;
    constexpr std::string_view kUserNotLoggedIn = "0x0a00002d";
    // The loop below indexes the code by the constant's ten characters, so a code of another
    // length has to be ruled out first.
    if (error->code.size() != kUserNotLoggedIn.size()) return false;
    for (std::size_t i = 0; i < kUserNotLoggedIn.size(); ++i) {
        const char c = error->code[i];
        // Only the letters A to Z are folded, without regard to the locale: "0x0A00002D" and
        // "0X0a00002d" both match, whereas PIN_NOT_VERIFIED above has to match exactly.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUserNotLoggedIn[i]) return false;
    }
    return true;
}

}  // namespace talv::services::ws_client
