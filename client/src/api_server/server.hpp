#pragma once
// The HTTP/1.1 listener on the loopback interface: persistent connections, one coroutine per
// connection, every request handed to the router. The wire format stays inside server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <platform/peer_gate.hpp>
#include <tl/expected.hpp>

#include "api_server/extract.hpp"
#include "api_server/router.hpp"

namespace talv::api_server {

// The request line and headers together; beyond it the request is answered 431 and the
// connection closed. Large enough for any name a body can carry to be named in a query.
inline constexpr std::uint32_t kMaxHeaderBytes = 1024 * 1024;

// How long a request's head may take, from its first byte: TALV_TEST_HEAD_LIMIT_MS shortens it.
std::chrono::steady_clock::duration head_limit();

// How long a connection may keep the server waiting for bytes. A handler at work is never timed
// here: its route group's limit covers it.
struct ConnectionLimits {
    // A request whose line, headers or body stops arriving for this long ends its connection; so
    // does a new connection that sends nothing.
    std::chrono::steady_clock::duration request_stall = std::chrono::seconds(30);
    // A kept-alive connection that starts no next request for this long is closed.
    std::chrono::steady_clock::duration keep_alive_idle = std::chrono::seconds(60);
    // A request whose line and headers are not all in this long after their first byte ends its
    // connection, however steadily they arrive.
    std::chrono::steady_clock::duration head = head_limit();
};

// Room for two requests of the largest kind at once, and beyond it a share that only small
// requests (kSmallHoldBytes) may take, so that large ones never keep an ordinary page's out.
inline constexpr std::uint64_t kLargeRequestRoom = 2 * (kMaxBodyBytes + kMaxHeaderBytes);
inline constexpr std::uint64_t kSmallRequestRoom = 32ull * 1024 * 1024;

// Descriptors that the connections leave to the rest of the program (the sidecar link, the
// database, the logs, the display); half of a limit smaller than twice this.
inline constexpr std::size_t kKeptDescriptors = 128;
// As many connections as the descriptor limit in force leaves room for.
std::size_t connections_below_descriptor_limit();

// What all connections of a server hold together, whichever of its addresses they came to.
struct ServerBounds {
    // The bytes of the requests not yet answered: a request past them is answered 503.
    std::uint64_t large_room = kLargeRequestRoom;
    std::uint64_t small_room = kSmallRequestRoom;
    // Connections open at once: past them, the one that has waited longest for its next request is
    // closed to make room, or the next connection waits until one ends.
    std::size_t connections = connections_below_descriptor_limit();
};

// The bounds of one server in force, shared by its listeners.
struct ServerLoad;
std::shared_ptr<ServerLoad> make_server_load(const ServerBounds& bounds = {});
// The request bytes held now.
std::uint64_t request_bytes_in_use(const ServerLoad& load);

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
    // `load` bounds what its connections hold together with those of the other listeners given it
    // (by default this listener's alone).
    asio::awaitable<std::string> serve(std::shared_ptr<const Router> router, ConnectionLimits limits = {},
                                       std::shared_ptr<platform::PeerGate> peers = nullptr,
                                       std::shared_ptr<ServerLoad> load = nullptr);

private:
    explicit ApiListener(asio::ip::tcp::acceptor acceptor);
    std::shared_ptr<asio::ip::tcp::acceptor> m_acceptor;
};

}  // namespace talv::api_server
