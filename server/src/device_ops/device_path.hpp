#pragma once
// The device path of the dispatcher: from a request naming a token to its device thread's reply,
// with the registry look-up, the session state, the parameter allow-lists and the connection's
// PIN gate before, and the reply's effect on the connection after.

#include <boost/asio/awaitable.hpp>

#include "device_manager/registry.hpp"
#include "protocol/messages.hpp"
#include "state/connection_context.hpp"
#include "state/server_state.hpp"

namespace talv::server::device_ops {

boost::asio::awaitable<protocol::WsResponse> dispatch_device_op(const ServerState& state,
                                                                ConnectionContext& context,
                                                                protocol::WsRequest request);

// What a device thread's reply does to its connection, ok or not: the ContextUpdate, then the
// verification of (key, application) recorded by verify_pin, dropped by a user change_pin
// (`pin_type` as sent, when it was a string) and by unblock_pin.
void apply_device_reply(ConnectionContext& context, const protocol::WsResponse& reply,
                        const device_manager::DeviceKey& key, const std::string& app_name,
                        const std::optional<std::string>& pin_type);

}  // namespace talv::server::device_ops
