// The plain-TCP half of the WebSocket transport (and the parts of its interface without TLS).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/string.hpp>

#include "websocket_stream.hpp"

namespace talv::asio_beast {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The view returned points into this request's own `headers`, so it must not outlive the request
// or a change to them. A header present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> UpgradeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void AcceptStop::stop() {
    std::function<void()> close;
    {
        std::lock_guard lock(m_mutex);
        // Stays set, so a begin() that comes after the stop refuses to start its wait.
        m_stopped = true;
        close = m_close;
    }
    // Runs on a copy, outside the lock, since end() may clear `m_close` meanwhile. The closure
    // only posts to the connection's strand, where it checks `m_close` again before it closes
    // anything.
    if (close) close();
}

namespace detail {

asio::awaitable<tl::expected<beast::tcp_stream, std::string>> connect_tcp(asio::any_io_executor executor,
                                                                         const ConnectOptions& options) {
    auto strand = own_strand(executor);
    co_await enter(strand);
    asio::ip::tcp::resolver resolver(strand);
    auto resolving = resolver.async_resolve(options.host, std::to_string(options.port), on_strand(strand));
    auto [resolve_error, endpoints] = co_await std::move(resolving);
    if (resolve_error) co_return tl::unexpected(resolve_error.message());
    beast::tcp_stream stream(strand);
    // Set after the name is resolved, so the limit (10 s by default) covers the connect alone,
    // over all endpoints together. On the plain path handshake() lifts it again.
    stream.expires_after(options.limits.handshake);
    auto connecting = stream.async_connect(endpoints, on_strand(strand));
    auto [connect_error, endpoint] = co_await std::move(connecting);
    if (connect_error) co_return tl::unexpected(connect_error.message());
    co_return std::move(stream);
}

}  // namespace detail

asio::awaitable<Accepted> accept_plain(asio::ip::tcp::socket socket, UpgradeCheck check, WsLimits limits,
                                       std::shared_ptr<AcceptStop> stop) {
    // The stream takes its executor from the socket, so the move to a strand comes first;
    // upgrade() then gets that strand through get_executor().
    beast::tcp_stream stream(detail::on_own_strand(std::move(socket)));
    auto upgrading = detail::upgrade(std::move(stream), std::move(check), limits, {}, std::move(stop));
    co_return co_await std::move(upgrading);
}

asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> connect(asio::any_io_executor executor,
                                                                               ConnectOptions options) {
    // `options` is passed on by reference: it lives in this coroutine's frame, which stays until
    // the awaited step has ended.
    auto connecting = detail::connect_tcp(std::move(executor), options);
    auto stream = co_await std::move(connecting);
    if (!stream) co_return tl::unexpected(stream.error());
    if (options.tls != nullptr) {
        auto securing = detail::connect_tls(std::move(*stream), options);
        co_return co_await std::move(securing);
    }
    auto shaking = detail::handshake(std::move(*stream), options, {});
    co_return co_await std::move(shaking);
}

}  // namespace talv::asio_beast
