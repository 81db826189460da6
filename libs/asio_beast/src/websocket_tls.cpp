// The TLS half of the WebSocket transport, server role: the handshake and the upgrade over it.

#include "websocket_tls_stream.hpp"

namespace talv::asio_beast {

using detail::selected_alpn;
using detail::TlsStream;

// Takes a connected TCP socket through the server's TLS handshake, then moves the encrypted stream
// into the upgrade, whose result it returns. A stop or a failed handshake closes the socket and
// returns early with a null pointer.
detail::asio::awaitable<Accepted> accept_tls(detail::asio::ip::tcp::socket socket, detail::asio::ssl::context& tls,
                                             UpgradeCheck check, WsLimits limits, std::shared_ptr<AcceptStop> stop) {
    namespace asio = detail::asio;
    using detail::AcceptStopAccess;
    TlsStream stream(detail::beast::tcp_stream(detail::on_own_strand(std::move(socket))), tls);
    const auto strand = stream.get_executor();
    co_await detail::enter(strand);
    if (!AcceptStopAccess::begin(stop, stream)) {
        detail::close_lowest(stream);
        co_return Accepted{AcceptStage::Stopped, nullptr, {}};
    }
    // One deadline for the whole handshake: a silent peer makes it fail with a timeout, reported
    // as stage Handshake.
    detail::beast::get_lowest_layer(stream).expires_after(limits.handshake);
    auto shaking = stream.async_handshake(asio::ssl::stream_base::server, detail::on_strand(strand));
    auto [ec] = co_await std::move(shaking);
    // Runs on success and failure alike; after an error, its answer separates Stopped from
    // Handshake.
    const bool stopped = AcceptStopAccess::end(stop);
    if (ec) {
        detail::close_lowest(stream);
        if (stopped) co_return Accepted{AcceptStage::Stopped, nullptr, {}};
        co_return Accepted{AcceptStage::Handshake, nullptr, ec.message()};
    }
    // Read before the stream is moved away below.
    std::string alpn = selected_alpn(stream);
    auto upgrading = detail::upgrade(std::move(stream), std::move(check), limits, std::move(alpn), std::move(stop));
    co_return co_await std::move(upgrading);
}

}  // namespace talv::asio_beast
