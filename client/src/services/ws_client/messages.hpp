#pragma once
// The client's view of the sidecar's replies.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talv::services::ws_client {

struct WsErrorDetail {
    std::string code;
    std::string message;
    std::optional<nlohmann::json> details;  // for PIN_INCORRECT an object with remaining_retries
};

struct WsResponse {
    std::string id;
    std::string op;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<WsErrorDetail> error;
};

}  // namespace talv::services::ws_client
