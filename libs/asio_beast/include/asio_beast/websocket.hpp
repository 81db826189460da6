#pragma once
// The project's one WebSocket transport, over plain TCP or TLS, with an interface free of Beast:
// every Beast WebSocket template is instantiated in the library's websocket_*.cpp files and
// nowhere else. The server role reads the HTTP upgrade request itself, lets the caller judge
// it, and only then takes the connection over; the client role connects with a path and a Host
// header and sends no Origin. Pings are answered inside the transport; a reader that counts them
// as activity is told of each one through on_control.
//
// One read at a time; sends may come from any number of coroutines (they are serialised). Every
// operation of one connection, each inner step and time limit included, runs on that connection's
// strand, where abort() closes it too; an operation keeps the connection alive until it has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

namespace boost::asio::ssl {
class context;
}

namespace talv::asio_beast {

struct WsLimits {
    std::size_t max_message = 64u << 20;  // larger messages end the connection with an error
    std::size_t buffer = 128u << 10;      // read and write buffers
    std::chrono::milliseconds handshake{10'000};  // TLS handshake (server role)
    std::chrono::milliseconds upgrade{30'000};    // until the upgrade request has arrived (server role)
};

enum class FrameKind {
    Text,    // `data` holds the message (valid UTF-8)
    Binary,  // `data` holds the message
    Close,   // the peer sent a close frame (answered inside the transport)
    End,     // the stream ended without one
    Error,   // `data` holds the error's text (a message over the limit, bad framing, a failed socket)
};

struct WsFrame {
    FrameKind kind = FrameKind::Error;
    std::string data;
};

// The HTTP request that asks for the upgrade, as read.
struct UpgradeRequest {
    std::string method;
    std::string target;
    unsigned version = 11;  // 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (any letter case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// 101 takes the connection over; any other status is sent with `body` as plain text, then the
// connection is closed.
struct UpgradeAnswer {
    unsigned status = 101;
    std::string body;
};

using UpgradeCheck = std::function<UpgradeAnswer(const UpgradeRequest&)>;

enum class ControlKind { Ping, Pong };

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // The next message, or how the stream ended. Never two at once.
    virtual boost::asio::awaitable<WsFrame> read() = 0;
    // Sends one text frame and waits until it is handed to the socket; the error's text on failure.
    // The text is wiped once written, whatever the outcome (a request may carry a PIN).
    virtual boost::asio::awaitable<tl::expected<void, std::string>> send_text(std::string text) = 0;
    // A binary frame, and a ping (the peer's pong is taken in by the next read); like send_text.
    virtual boost::asio::awaitable<tl::expected<void, std::string>> send_binary(std::string data) = 0;
    virtual boost::asio::awaitable<tl::expected<void, std::string>> ping() = 0;
    // The closing handshake (client role); best effort, bounded by the peer's answer.
    virtual boost::asio::awaitable<void> close() = 0;
    // Drops the connection at once, without a close frame; a pending read ends. From any thread.
    virtual void abort() = 0;
    // The application protocol TLS agreed on ("" without TLS or without ALPN).
    virtual std::string alpn() const = 0;
    // Called from inside a read for each ping or pong the peer sends, before the read goes on (a
    // ping is still answered by the transport). Set before the first read; it must not call into
    // this socket.
    virtual void on_control(std::function<void(ControlKind)> handler) = 0;
};

enum class AcceptStage {
    Accepted,
    Handshake,  // the TLS handshake failed or took too long (`error` says why)
    Request,    // no complete upgrade request in time, or the peer left
    Refused,    // the check answered something other than 101
    TakeOver,   // the WebSocket handshake failed after the check
    Stopped,    // AcceptStop::stop came while the connection was still waiting
};

namespace detail {
struct AcceptStopAccess;
}

// Lets the owner of connections being accepted (a listener that shuts down) end every one that is
// still waiting for its TLS handshake or its upgrade request: it is closed at once and its accept
// answers Stopped. A request already read is still answered, within the limits. One per
// connection; stop() from any thread, before or during the accept.
class AcceptStop {
public:
    void stop();

private:
    friend struct detail::AcceptStopAccess;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::function<void()> m_close;  // while a wait is under way: closes its connection
};

struct Accepted {
    AcceptStage stage = AcceptStage::Request;
    std::unique_ptr<WebSocket> socket;  // with Accepted
    std::string error;
};

// Server role over an accepted TCP connection; `stop`, when given, can end its waits.
boost::asio::awaitable<Accepted> accept_plain(boost::asio::ip::tcp::socket socket, UpgradeCheck check,
                                              WsLimits limits = {}, std::shared_ptr<AcceptStop> stop = nullptr);
// The same after a TLS handshake as server with `tls`, which must outlive the connection.
boost::asio::awaitable<Accepted> accept_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                            UpgradeCheck check, WsLimits limits = {},
                                            std::shared_ptr<AcceptStop> stop = nullptr);

struct ConnectOptions {
    std::string host = "127.0.0.1";  // also the Host header's name
    std::uint16_t port = 0;
    std::string path = "/ws";
    boost::asio::ssl::context* tls = nullptr;  // null: plain WebSocket; else wss with this context
    WsLimits limits;
};

// Client role: connects, upgrades with "GET {path}" and "Host: {host}:{port}", no Origin.
boost::asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> connect(boost::asio::any_io_executor executor,
                                                                                       ConnectOptions options);

}  // namespace talv::asio_beast
