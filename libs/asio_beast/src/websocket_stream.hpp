#pragma once
// What the transport files share: the WebSocket over any next layer (a TCP stream, or TLS over
// one), the reading of the upgrade request, and the client's handshake. Included only by the
// websocket_*.cpp files, which instantiate it once for each next layer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include "asio_beast/websocket.hpp"

namespace talv::asio_beast::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr std::size_t kRequestLimit = 16 * 1024;

// Puts the calling coroutine on `strand`: every call into one stream is made there.
inline asio::awaitable<void> enter(const asio::any_io_executor& strand) {
    auto hop = asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
    co_await std::move(hop);
}

// The token of every operation on a stream whose executor is `strand`. A composed operation runs its
// inner steps on its handler's executor, which for a bare use_awaitable is the awaiting coroutine's
// (the whole runtime): a close's teardown, a ping's answer, a write's later frames and a time limit's
// close then ran on other threads than the stream's other operations and abort(). Bound, they all
// run on the strand, and the awaiting coroutine resumes there.
inline auto on_strand(const asio::any_io_executor& strand) {
    return asio::bind_executor(strand, asio::as_tuple(asio::use_awaitable));
}

inline bool is_end_of_stream(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

// A strand of its own over `executor`. What a connection hands itself (the strand's next turn, a
// finished step resuming its coroutine) stays on the thread that runs it instead of waking another.
inline asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
    return asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
}

// A TCP socket moved onto a strand of its own executor.
inline asio::ip::tcp::socket on_own_strand(asio::ip::tcp::socket socket) {
    auto strand = own_strand(socket.get_executor());
    beast::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    asio::ip::tcp::socket moved(strand);
    if (!ec) {
        const auto handle = socket.release(ec);
        if (!ec) moved.assign(protocol, handle, ec);
    }
    return moved;
}

// A completion handler marked as the continuation of the coroutine that awaits it. A write the
// socket takes at once then completes on the thread that started it, next, instead of through the
// runtime's shared queue, which wakes another thread to run it.
template <class Handler>
class AsContinuation {
public:
    explicit AsContinuation(Handler handler) : m_handler(std::move(handler)) {}

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(m_handler)(std::forward<Args>(args)...);
    }
    const Handler& inner() const noexcept { return m_handler; }

    friend bool asio_handler_is_continuation(AsContinuation*) { return true; }

private:
    Handler m_handler;
};

template <class Handler>
AsContinuation<std::decay_t<Handler>> as_continuation(Handler&& handler) {
    return AsContinuation<std::decay_t<Handler>>(std::forward<Handler>(handler));
}

template <class Next>
class BeastWebSocket final : public WebSocket {
public:
    BeastWebSocket(Next next, const WsLimits& limits, std::string alpn)
        : m_core(std::make_shared<Core>(std::move(next), std::move(alpn))) {
        auto& ws = m_core->ws;
        ws.read_message_max(limits.max_message);
        ws.write_buffer_bytes(limits.buffer);
        m_read_reserve = limits.buffer;
    }

    websocket::stream<Next>& stream() { return m_core->ws; }

    asio::awaitable<WsFrame> read() override {
        // Every operation keeps the stream alive until it has ended, whoever drops the socket meanwhile.
        const auto core = m_core;
        co_await enter(core->strand);
        std::string message;
        message.reserve(m_read_reserve);
        auto buffer = asio::dynamic_buffer(message);
        auto reading = core->ws.async_read(buffer, on_strand(core->strand));
        auto [ec, size] = co_await std::move(reading);
        if (ec == websocket::error::closed) co_return WsFrame{FrameKind::Close, {}};
        if (ec) {
            wipe(message);
            if (is_end_of_stream(ec)) co_return WsFrame{FrameKind::End, {}};
            co_return WsFrame{FrameKind::Error, ec.message()};
        }
        co_return WsFrame{core->ws.got_binary() ? FrameKind::Binary : FrameKind::Text, std::move(message)};
    }

    asio::awaitable<tl::expected<void, std::string>> send_text(std::string text) override {
        auto writing = send(std::move(text), true);
        co_return co_await std::move(writing);
    }

    asio::awaitable<tl::expected<void, std::string>> send_binary(std::string data) override {
        auto writing = send(std::move(data), false);
        co_return co_await std::move(writing);
    }

    asio::awaitable<tl::expected<void, std::string>> ping() override {
        const auto core = m_core;
        co_await enter(core->strand);
        auto pinging = core->ws.async_ping({}, on_strand(core->strand));
        auto [ec] = co_await std::move(pinging);
        if (ec) co_return tl::unexpected(ec.message());
        co_return tl::expected<void, std::string>{};
    }

    asio::awaitable<tl::expected<void, std::string>> send(std::string text, bool as_text) {
        // Wiped however the send ends, the coroutine dropped with its runtime included.
        struct Wiped {
            std::string& text;
            ~Wiped() { wipe(text); }
        } wiped{text};
        const auto core = m_core;
        co_await enter(core->strand);
        // One write at a time: later senders wait for their turn.
        while (core->writing) {
            auto waiting = core->turn.async_wait(on_strand(core->strand));
            co_await std::move(waiting);
        }
        // Handed on however this send ends: a sender whose caller is cancelled as its turn comes
        // throws at its next co_await, and a turn kept by it would hold up every later frame.
        struct Turn {
            Core& core;
            explicit Turn(Core& taken) : core(taken) { core.writing = true; }
            ~Turn() {
                core.writing = false;
                core.turn.cancel();
            }
        } turn{*core};
        core->ws.text(as_text);
        auto initiation = [&ws = core->ws, &text](auto handler) {
            ws.async_write(asio::buffer(text), as_continuation(std::move(handler)));
        };
        // A frame goes out whole or not at all: a write cut short by its caller's cancellation
        // would leave half a frame on the connection that every later frame follows.
        auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), on_strand(core->strand));
        auto writing = asio::async_initiate<decltype(token), void(beast::error_code, std::size_t)>(std::move(initiation), token);
        auto [ec, size] = co_await std::move(writing);
        if (ec) co_return tl::unexpected(ec.message());
        co_return tl::expected<void, std::string>{};
    }

    asio::awaitable<void> close() override {
        const auto core = m_core;
        co_await enter(core->strand);
        auto closing = core->ws.async_close(websocket::close_code::normal, on_strand(core->strand));
        co_await std::move(closing);
    }

    void abort() override {
        asio::post(m_core->strand, [core = m_core] {
            beast::error_code ignored;
            beast::get_lowest_layer(core->ws).socket().close(ignored);
        });
    }

    std::string alpn() const override { return m_core->alpn; }

    void on_control(std::function<void(ControlKind)> handler) override {
        m_core->ws.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) handler(ControlKind::Ping);
            if (kind == websocket::frame_type::pong) handler(ControlKind::Pong);
        });
    }

private:
    struct Core {
        Core(Next next, std::string protocol)
            : ws(std::move(next)), strand(ws.get_executor()), turn(strand, asio::steady_timer::time_point::max()),
              alpn(std::move(protocol)) {}
        websocket::stream<Next> ws;
        asio::any_io_executor strand;
        asio::steady_timer turn;  // never expires: cancelled to wake the senders waiting for their turn
        bool writing = false;
        std::string alpn;
    };

    static void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

    std::shared_ptr<Core> m_core;
    std::size_t m_read_reserve = 0;
};

inline UpgradeRequest view_of(const http::request<http::string_body>& request) {
    UpgradeRequest view;
    view.method = std::string(request.method_string());
    view.target = std::string(request.target());
    view.version = request.version();
    for (const auto& field : request) view.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return view;
}

template <class Next>
void close_lowest(Next& next) {
    beast::error_code ignored;
    beast::get_lowest_layer(next).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(next).socket().close(ignored);
}

// The waits of an accept that a stop may end. Each wait begins and ends on the connection's strand,
// where the stop's close runs too. No wait begins once the stop has come, so a wait still under way
// when the close runs is the one it was made for (and `next` is alive); otherwise it does nothing.
struct AcceptStopAccess {
    // False when the stop came first (no wait begins then).
    template <class Next>
    static bool begin(const std::shared_ptr<AcceptStop>& stop, Next& next) {
        if (!stop) return true;
        std::lock_guard lock(stop->m_mutex);
        if (stop->m_stopped) return false;
        stop->m_close = [weak = std::weak_ptr<AcceptStop>(stop), strand = next.get_executor(), &next] {
            asio::post(strand, [weak, &next] {
                const auto owner = weak.lock();
                if (!owner) return;
                std::lock_guard held(owner->m_mutex);
                if (owner->m_close) close_lowest(next);
            });
        };
        return true;
    }
    // Whether a stop came while the wait was under way.
    static bool end(const std::shared_ptr<AcceptStop>& stop) {
        if (!stop) return false;
        std::lock_guard lock(stop->m_mutex);
        stop->m_close = nullptr;
        return stop->m_stopped;
    }
};

// Reads the upgrade request (a stop meanwhile closes the connection), asks `check`, and answers a
// refusal or takes the connection over.
// GCC 12 pairs this coroutine frame's class operator new with the std::free inside its class
// operator delete and warns -Wmismatched-new-delete, not seeing that Asio's operator new allocates
// with std::aligned_alloc: a false positive of that compiler's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Next>
asio::awaitable<Accepted> upgrade(Next next, UpgradeCheck check, WsLimits limits, std::string alpn,
                                  std::shared_ptr<AcceptStop> stop) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestLimit);
    parser.body_limit(kRequestLimit);
    const auto strand = next.get_executor();
    co_await enter(strand);
    if (!AcceptStopAccess::begin(stop, next)) {
        close_lowest(next);
        co_return Accepted{AcceptStage::Stopped, nullptr, {}};
    }
    beast::get_lowest_layer(next).expires_after(limits.upgrade);
    auto reading = http::async_read(next, buffer, parser, on_strand(strand));
    auto [read_error, size] = co_await std::move(reading);
    const bool stopped = AcceptStopAccess::end(stop);
    if (read_error) {
        close_lowest(next);
        if (stopped) co_return Accepted{AcceptStage::Stopped, nullptr, {}};
        co_return Accepted{AcceptStage::Request, nullptr, read_error.message()};
    }
    auto request = parser.release();
    const UpgradeAnswer answer = check(view_of(request));
    if (answer.status != 101) {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
        response.body() = answer.body;
        response.prepare_payload();
        auto writing = http::async_write(next, response, on_strand(strand));
        co_await std::move(writing);
        close_lowest(next);
        co_return Accepted{AcceptStage::Refused, nullptr, {}};
    }
    beast::get_lowest_layer(next).expires_never();
    auto socket = std::make_unique<BeastWebSocket<Next>>(std::move(next), limits, std::move(alpn));
    auto& ws = socket->stream();
    // No idle limit of the transport's own (the caller keeps one); the closing handshake, which a
    // peer that stops reading could hold open, is bounded like the upgrade.
    ws.set_option(websocket::stream_base::timeout{limits.upgrade, websocket::stream_base::none(), false});
    auto accepting = ws.async_accept(request, on_strand(strand));
    auto [accept_error] = co_await std::move(accepting);
    if (accept_error) co_return Accepted{AcceptStage::TakeOver, nullptr, accept_error.message()};
    co_return Accepted{AcceptStage::Accepted, std::move(socket), {}};
}
#pragma GCC diagnostic pop

// The client's upgrade over a connected next layer.
template <class Next>
asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> handshake(Next next, const ConnectOptions& options,
                                                                                std::string alpn) {
    const auto strand = next.get_executor();
    co_await enter(strand);
    beast::get_lowest_layer(next).expires_never();
    auto socket = std::make_unique<BeastWebSocket<Next>>(std::move(next), options.limits, std::move(alpn));
    auto& ws = socket->stream();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const std::string host = options.host + ":" + std::to_string(options.port);
    auto shaking = ws.async_handshake(host, options.path, on_strand(strand));
    auto [ec] = co_await std::move(shaking);
    if (ec) co_return tl::unexpected(ec.message());
    co_return std::unique_ptr<WebSocket>(std::move(socket));
}

// The TCP connection of the client role, on a strand of its own.
asio::awaitable<tl::expected<beast::tcp_stream, std::string>> connect_tcp(asio::any_io_executor executor,
                                                                         const ConnectOptions& options);

// The TLS half of `connect`, in websocket_tls_connect.cpp.
asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> connect_tls(beast::tcp_stream stream,
                                                                                  const ConnectOptions& options);

// The WebSocket over plain TCP is instantiated once, in websocket_plain_socket.cpp.
extern template class BeastWebSocket<beast::tcp_stream>;

}  // namespace talv::asio_beast::detail

// The wrapped handler's executor, allocator and cancellation slot are its own.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, talv::asio_beast::detail::AsContinuation<Handler>, DefaultCandidate> {
    using type = typename Associator<Handler, DefaultCandidate>::type;
    static type get(const talv::asio_beast::detail::AsContinuation<Handler>& handler) noexcept {
        return Associator<Handler, DefaultCandidate>::get(handler.inner());
    }
    static auto get(const talv::asio_beast::detail::AsContinuation<Handler>& handler, const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(handler.inner(), candidate)) {
        return Associator<Handler, DefaultCandidate>::get(handler.inner(), candidate);
    }
};
