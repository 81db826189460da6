#pragma once
// A WebSocket server for tests of WebSocket clients (the client's sidecar link), on the project's
// transport: a script answers each text frame, the test pushes frames to every connection and
// reads what arrived. Blocking interface; its own event thread; an ephemeral port on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace talv::test {

class WsScriptedServer {
public:
    // The frames sent back for one text frame received (none: no answer).
    using Script = std::function<std::vector<std::string>(const std::string& text)>;

    // `tls` (wss) must outlive the server. Every upgrade to any path is taken.
    explicit WsScriptedServer(Script script, boost::asio::ssl::context* tls = nullptr);
    ~WsScriptedServer();

    std::uint16_t port() const;
    // Sends `text` to every open connection.
    void push(const std::string& text);
    // Ends every open connection without a close frame.
    void drop_connections();
    // The text frames received so far, in order of arrival.
    std::vector<std::string> received() const;
    // Waits until `count` connections have been taken over since the start.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    // Waits until `count` text frames have arrived.
    bool wait_for_received(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace talv::test
