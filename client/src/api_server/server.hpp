#pragma once
// The HTTP/1.1 listener on the loopback interface: persistent connections, one coroutine per
// connection, every request handed to the router. The wire format stays inside server.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <platform/peer_gate.hpp>
#include <tl/expected.hpp>

#include "api_server/router.hpp"

namespace talv::api_server {

// The request line and headers together; beyond it the request is answered 431 and the
// connection closed. Large enough for any name a body can carry to be named in a query.
inline constexpr std::uint32_t kMaxHeaderBytes = 1024 * 1024;

// How long a connection may keep the server waiting for bytes. A handler at work is never timed
// here: its route group's limit covers it.
struct ConnectionLimits {
    // A request whose line, headers or body stops arriving for this long ends its connection; so
    // does a new connection that sends nothing.
    std::chrono::steady_clock::duration request_stall = std::chrono::seconds(30);
    // A kept-alive connection that starts no next request for this long is closed.
    std::chrono::steady_clock::duration keep_alive_idle = std::chrono::seconds(60);
};

// How often the one timer that watches callers for their end while their requests are handled has
// come to rest, finding none to watch: a test sees by it that the timer is at rest.
std::uint64_t end_watch_rests();

// Why an address could not be bound: the whole text, and the system's part of it.
struct ListenFailure {
    std::string text;
    std::string cause;
};

class ApiListener {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port); failure "绑定端口 {} 失败: {}".
    static tl::expected<ApiListener, ListenFailure> bind(const asio::any_io_executor& executor, std::uint16_t port);
    // Binds [::1]:`port` (IPv6 only); none where the system has no IPv6 loopback (IPv6 switched
    // off, or no ::1 on lo). Failure "绑定 [::1]:{} 失败: {}".
    static tl::expected<std::optional<ApiListener>, ListenFailure> bind_ipv6_loopback(
        const asio::any_io_executor& executor, std::uint16_t port);

    std::uint16_t port() const;

    // Accepts without end, each connection on a strand of its own; returns only on a failure,
    // with its text "服务运行出错: {}". Only connections that `peers` admits are served (by
    // default those of the user this process runs as); the others are closed unread.
    asio::awaitable<std::string> serve(std::shared_ptr<const Router> router, ConnectionLimits limits = {},
                                       std::shared_ptr<platform::PeerGate> peers = nullptr);

private:
    explicit ApiListener(asio::ip::tcp::acceptor acceptor);
    std::shared_ptr<asio::ip::tcp::acceptor> m_acceptor;
};

}  // namespace talv::api_server
