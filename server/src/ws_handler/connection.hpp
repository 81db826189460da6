#pragma once
// One WebSocket connection: it answers the client's requests strictly one at a time, pushes every
// event of the bus, ends when the client is silent past the idle limit, and ends when the shutdown
// watch turns true. Free of Beast: it speaks to the transport's interface.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio_beast/websocket.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/messages.hpp"
#include "state/connection_context.hpp"
#include "state/server_state.hpp"

namespace talv::server::ws_handler {

// Answers one parsed request; the loop waits for it before it reads on.
using DispatchFn = std::function<boost::asio::awaitable<protocol::WsResponse>(ConnectionContext&, protocol::WsRequest)>;

struct LoopOptions {
    // The idle limit itself; nothing means max_live_secs seconds (0: none). Tests give milliseconds.
    std::optional<std::chrono::milliseconds> idle_limit;
};

// The text sent in place of a response that cannot be written.
inline constexpr std::string_view kResponseFallback =
    R"({"id":"unknown","op":"unknown","ok":false,"error":{"code":"INTERNAL_ERROR","message":"响应序列化失败"}})";

// Runs the connection until one of its exits; nothing is reported to the caller.
boost::asio::awaitable<void> run_ws_connection(std::shared_ptr<asio_beast::WebSocket> socket, ServerState state,
                                               DispatchFn dispatch, LoopOptions options = {});

// Writes `response` as one text frame (the fallback when it cannot be written); true when sending failed.
boost::asio::awaitable<bool> send_ws_response(asio_beast::WebSocket& socket, const protocol::WsResponse& response);

}  // namespace talv::server::ws_handler
