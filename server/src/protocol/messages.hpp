#pragma once
// The sidecar protocol's records: requests from the client, responses and events from the
// sidecar. Each message is one WebSocket text frame holding one compact JSON object whose members
// come in the records' declared order; every value object (`data`, `details`) is written with its
// members in ascending byte order of their keys, as nlohmann's json keeps them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talv::server::protocol {

struct WsRequest {
    std::string id;
    std::string op;
    nlohmann::json params;  // null when absent
};

struct WsErrorDetail {
    std::string code;     // "PROTO_MALFORMED_REQUEST"
    std::string message;  // the sidecar's own texts are Chinese
    std::optional<nlohmann::json> details;
};

// One of the connection's two current names: left alone, cleared, or set.
enum class NameChange { Keep, Clear, Set };

struct NameUpdate {
    NameChange change = NameChange::Keep;
    std::string name;  // with Set

    static NameUpdate keep() { return {}; }
    static NameUpdate clear() { return {NameChange::Clear, {}}; }
    static NameUpdate set(std::string name) { return {NameChange::Set, std::move(name)}; }
    bool operator==(const NameUpdate&) const = default;
};

// What a response asks of its connection's context; never reaches the wire.
struct ContextUpdate {
    NameUpdate app_name;
    NameUpdate container_name;
    bool operator==(const ContextUpdate&) const = default;
};

// ok true: `data` present, no `error`; ok false: `error` present, no `data` (the constructors keep this).
struct WsResponse {
    std::string id;
    std::string op;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<WsErrorDetail> error;
    std::optional<ContextUpdate> context_update;
};

struct WsEvent {
    std::string event;  // device_inserted, device_inserted_failed, device_removed
    std::string device_name;
    std::optional<std::string> vendor;
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::optional<std::string> reason;
};

}  // namespace talv::server::protocol
