#pragma once
// The judgement of GET /ws before the connection is taken over. A request from a web page (it
// carries Origin) or for another host than this listener (or with more than one Host header) is
// refused with 403 first: otherwise any page in a browser could reach the tokens. Then the upgrade's own checks, in order: 405 for a
// method other than GET, 400 for the Connection, Upgrade, Sec-WebSocket-Key and
// Sec-WebSocket-Version headers, 426 when the connection cannot be taken over (not HTTP/1.1).

#include <cstdint>

#include <asio_beast/websocket.hpp>

namespace talv::server::ws_handler {

enum class Scheme { Ws, Wss };

// `bound_port` is the port the listener actually has; Host must be 127.0.0.1 or localhost with it,
// or without a port when the bound port is the scheme's default (80 for ws, 443 for wss), as
// standard clients then send it.
asio_beast::UpgradeAnswer handle_ws_upgrade(const asio_beast::UpgradeRequest& request, std::uint16_t bound_port,
                                            Scheme scheme);

}  // namespace talv::server::ws_handler
