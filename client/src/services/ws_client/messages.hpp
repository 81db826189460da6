#pragma once
// The client's view of what the sidecar sends: replies to its requests and pushed device events,
// and the reader that tells one Text frame's kind.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace talv::services::ws_client {

struct WsErrorDetail {
    std::string code;
    std::string message;
    std::optional<nlohmann::json> details;  // for PIN_INCORRECT an object with remaining_retries
};

// Whether a refusal says that the key's user login is gone: the sidecar holds no verification of
// it (PIN_NOT_VERIFIED), or the token ended the login by itself (SKF 0x0A00002D, reported as its
// code "0x0a00002d"). Either way the user PIN has to be verified again.
bool login_lost(const std::optional<WsErrorDetail>& error);

struct WsResponse {
    std::string id;
    std::string op;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<WsErrorDetail> error;
};

struct WsEvent {
    std::string event;  // device_inserted, device_inserted_failed, device_removed (any text is read)
    std::string device_name;
    std::optional<std::string> vendor;
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::optional<std::string> reason;
};

using WsIncoming = std::variant<WsResponse, WsEvent>;

// One Text frame's payload read as an event (an object with the key `event`) or a response (an
// object with `id` and `op`); nothing for anything else, a record that does not fit included.
// No state, no log line.
std::optional<WsIncoming> parse_ws_message(std::string_view text);

// The text member `name` of a reply's data; nothing when there is no data, no such member or a
// member that is not a string.
std::optional<std::string> reply_text(const WsResponse& reply, std::string_view name);

// `WsErrorDetail { code: "…", message: "…", details: … }` and `Some("…")` / `None`, the forms log
// lines use.
std::string debug_string(const WsErrorDetail& error);
std::string debug_string(const std::optional<WsErrorDetail>& error);
std::string debug_string(const std::optional<std::string>& text);

}  // namespace talv::services::ws_client
