#pragma once
// The dispatcher: one parsed request to exactly one response. The operations answered in the
// connection's own task live here; the device path comes with the device side.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "protocol/messages.hpp"
#include "server/state.hpp"
#include "ws_handler/connection.hpp"

namespace talv::server::device_ops {

// Never fails: every request gets its response, with the request's id and op.
boost::asio::awaitable<protocol::WsResponse> dispatch_request(const ServerState& state, ws_handler::ConnectionContext& context,
                                                              protocol::WsRequest request);

// A copy of `params` for the request log, the PIN keys at its top level ("pin", "old_pin",
// "new_pin", "admin_pin", "new_user_pin") replaced by "***".
nlohmann::json mask_pin_params(const nlohmann::json& params);

// DEBUG "收到 op 请求" with id, op and the masked params as compact JSON.
void log_op_request(std::string_view id, std::string_view op, const nlohmann::json& masked_params);

}  // namespace talv::server::device_ops
