#pragma once
// The writers of the protocol records. Each fails, with the JSON writer's text, only when a text
// is not UTF-8 (a device name from a vendor library, for instance); the request reader never
// keeps such a text.

#include <string>

#include <tl/expected.hpp>

#include "protocol/messages.hpp"

namespace talv::server::protocol {

tl::expected<std::string, std::string> serialize_ws_response(const WsResponse& response);
tl::expected<std::string, std::string> serialize_ws_event(const WsEvent& event);
// Appends {"code":…,"message":…} with "details" after them when present.
tl::expected<void, std::string> serialize_ws_error(const WsErrorDetail& error, std::string& out);

}  // namespace talv::server::protocol
