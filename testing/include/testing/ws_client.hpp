#pragma once
// A WebSocket client for tests, on the project's transport, with a blocking interface: test files
// stay free of coroutines. Each client runs its own event thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio_beast/websocket.hpp>
#include <tl/expected.hpp>

namespace boost::asio::ssl {
class context;
}

namespace talv::test {

class WsTestClient {
public:
    // Connects to ws://host:port/path, or wss with `tls` (which must outlive the client).
    static tl::expected<std::unique_ptr<WsTestClient>, std::string> connect(std::uint16_t port, boost::asio::ssl::context* tls = nullptr,
                                                                            std::string path = "/ws", std::string host = "127.0.0.1");
    ~WsTestClient();

    bool send_text(const std::string& text);
    bool send_binary(const std::string& data);
    bool ping();
    // The next frame, or nothing when `limit` passed first (the frame then stays due and a later read gets it).
    std::optional<asio_beast::WsFrame> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Sends a text and reads the next frame.
    std::optional<asio_beast::WsFrame> request(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    void close();
    void abort();
    std::string alpn() const;

    struct Impl;

private:
    explicit WsTestClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Sends raw bytes over a new TCP connection to 127.0.0.1:port and returns everything the peer
// wrote until it closed (or `limit` passed): for upgrade requests that a WebSocket client never sends.
std::string raw_http_exchange(std::uint16_t port, const std::string& request,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace talv::test
