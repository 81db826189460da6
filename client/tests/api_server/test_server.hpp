#pragma once
// An in-process API server on an ephemeral loopback port, and a small blocking client for it.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api_server/router.hpp"
#include "api_server/server.hpp"

namespace talv::api_server::testing {

using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

class TestServer {
public:
    // Binds port 0, builds the router through `make_router` with the bound port, serves on
    // `threads` runtime threads the connections `peers` admits (by default this user's), within
    // `load`'s bounds (by default the server's own).
    explicit TestServer(std::function<std::shared_ptr<Router>(std::uint16_t port)> make_router, int threads = 2,
                        ConnectionLimits limits = {}, std::shared_ptr<platform::PeerGate> peers = nullptr,
                        std::shared_ptr<ServerLoad> load = nullptr);
    ~TestServer();

    std::uint16_t port() const { return m_port; }
    asio::io_context& context() { return m_context; }

private:
    asio::io_context m_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::uint16_t m_port = 0;
    std::vector<std::thread> m_threads;
};

// One persistent connection; every call sends one request and reads its answer.
class TestClient {
public:
    explicit TestClient(std::uint16_t port);

    // Host defaults to 127.0.0.1:<port>; an empty `host` sends none.
    WireResponse send(std::string_view method, std::string_view target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> host = std::nullopt);

    // Writes raw bytes and reads one answer (for requests the typed writer cannot build).
    WireResponse send_raw(std::string_view bytes, bool head = false);

    std::uint16_t port() const { return m_port; }

private:
    WireResponse read(bool head);

    asio::io_context m_context;
    asio::ip::tcp::socket m_socket;
    std::uint16_t m_port;
    std::string m_buffer_storage;
};

}  // namespace talv::api_server::testing
