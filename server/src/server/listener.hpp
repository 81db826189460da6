#pragma once
// The listener on 127.0.0.1: plain WebSocket, or TLS only when configured. Each accepted
// connection is served in a task of its own (the TLS handshake and the upgrade request there, each
// within its limit), so a silent client never holds up another. When the shutdown watch turns
// true, acceptance stops, connections not yet upgraded close at once unless their upgrade request
// is being answered, which finishes, and upgraded ones end through their own loops (waited for at
// most a moment, so an answer being sent still leaves).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio_beast/websocket.hpp>
#include <async/watch.hpp>
#include <platform/peer_gate.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "config/config.hpp"
#include "state/server_state.hpp"
#include "ws_handler/connection.hpp"

namespace boost::asio::ssl {
class context;
}

namespace talv::server {

struct ListenerOptions {
    asio_beast::WsLimits limits;
    ws_handler::LoopOptions loop;
    std::chrono::milliseconds accept_retry{1000};  // after an accept failure other than a refused connection
    // After acceptance has stopped, how long upgraded connections are given to finish what they send.
    std::chrono::milliseconds connection_grace{1000};
    // Which connections are served; none given: those of the user this process runs as.
    std::shared_ptr<platform::PeerGate> peers;
};

// Binds 127.0.0.1:`port` (0: a port the system chooses); the system's text on failure.
tl::expected<boost::asio::ip::tcp::acceptor, std::string> bind_loopback(boost::asio::any_io_executor executor,
                                                                       std::uint16_t port);

// Serves on `acceptor` (TLS when `tls` is given) until the watch turns true or every sender is gone.
// A connection that `options.peers` refuses is closed before its handshake or request is read.
boost::asio::awaitable<void> run_listener(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
                                          ServerState state, ws_handler::DispatchFn dispatch,
                                          async::WatchReceiver<bool> shutdown, ListenerOptions options = {});

// Bind, the start line, serve; a bind failure ends the process with exit code 1 after its line.
boost::asio::awaitable<void> serve_plain(ServerState state, ws_handler::DispatchFn dispatch, std::uint16_t port,
                                         async::WatchReceiver<bool> shutdown);
// The same after loading the chain and key and building the TLS configuration; each failure ends
// the process with exit code 1 after its line.
boost::asio::awaitable<void> serve_tls(ServerState state, ws_handler::DispatchFn dispatch, std::uint16_t port,
                                       const config::TlsConfig& tls, async::WatchReceiver<bool> shutdown);

}  // namespace talv::server
