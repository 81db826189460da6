#pragma once
// The client end of one WebSocket connection to the sidecar: the sending half that requests use
// (a WsWriter) and the reading half that the connection loop drains. Frames are never logged
// here: a verify_pin request carries the PIN.

#include <cstdint>
#include <memory>
#include <string>

#include <asio_beast/websocket.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "services/ws_client/client.hpp"

namespace talv::services::ws_client {

using asio_beast::FrameKind;
using asio_beast::WsFrame;

class Transport final : public WsWriter {
public:
    explicit Transport(std::unique_ptr<asio_beast::WebSocket> socket) : m_socket(std::move(socket)) {}

    // Sends may come from any number of coroutines at once; the transport serialises them.
    boost::asio::awaitable<tl::expected<void, std::string>> send_text(std::string text) override;
    // The next frame or how the stream ended; one read at a time.
    boost::asio::awaitable<WsFrame> read();
    // The closing handshake, best effort.
    boost::asio::awaitable<void> close();
    void abort() override;

private:
    std::unique_ptr<asio_beast::WebSocket> m_socket;
};

// A plain WebSocket to ws://127.0.0.1:{port}/ws; the error is the transport's text.
boost::asio::awaitable<tl::expected<std::shared_ptr<Transport>, std::string>> connect_transport(
    boost::asio::any_io_executor executor, std::uint16_t port);

}  // namespace talv::services::ws_client
