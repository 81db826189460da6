#pragma once
// The dispatcher: one parsed request to exactly one response. get_vendors, enumerate_devices,
// get_connected_devices, connect_device, disconnect_device and shutdown are answered in the
// connection's own task; every other operation takes the device path to its token's thread.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "device_manager/registry.hpp"
#include "protocol/messages.hpp"
#include "state/connection_context.hpp"
#include "state/server_state.hpp"

namespace talv::server::device_ops {

// Never fails: every request gets its response, with the request's id and op.
boost::asio::awaitable<protocol::WsResponse> dispatch_request(const ServerState& state, ConnectionContext& context,
                                                              protocol::WsRequest request);

// The token a request names: `vendor`, then `device_name`, each a non-empty string, else
// PROTO_MISSING_PARAM "缺少参数: vendor" / "缺少参数: device_name".
tl::expected<device_manager::DeviceKey, protocol::WsErrorDetail> extract_device_key(const nlohmann::json& params);

// A copy of `params` for the request log, the PIN keys at its top level ("pin", "old_pin",
// "new_pin", "admin_pin", "new_user_pin") replaced by "***".
nlohmann::json mask_pin_params(const nlohmann::json& params);

// DEBUG "收到 op 请求" with id, op and the masked params as compact JSON.
void log_op_request(std::string_view id, std::string_view op, const nlohmann::json& masked_params);

}  // namespace talv::server::device_ops
