// The TLS half of the WebSocket transport.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "websocket_stream.hpp"

namespace talv::asio_beast {

namespace {

using TlsStream = detail::beast::ssl_stream<detail::beast::tcp_stream>;

std::string selected_alpn(TlsStream& stream) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return protocol != nullptr ? std::string(reinterpret_cast<const char*>(protocol), length) : std::string();
}

}  // namespace

detail::asio::awaitable<Accepted> accept_tls(detail::asio::ip::tcp::socket socket, detail::asio::ssl::context& tls,
                                             UpgradeCheck check, WsLimits limits, std::shared_ptr<AcceptStop> stop) {
    namespace asio = detail::asio;
    using detail::AcceptStopAccess;
    TlsStream stream(detail::beast::tcp_stream(detail::on_own_strand(std::move(socket))), tls);
    co_await detail::enter(stream.get_executor());
    if (!AcceptStopAccess::begin(stop, stream)) {
        detail::close_lowest(stream);
        co_return Accepted{AcceptStage::Stopped, nullptr, {}};
    }
    detail::beast::get_lowest_layer(stream).expires_after(limits.handshake);
    auto shaking = stream.async_handshake(asio::ssl::stream_base::server, detail::kUseTuple);
    auto [ec] = co_await std::move(shaking);
    co_await detail::enter(stream.get_executor());
    const bool stopped = AcceptStopAccess::end(stop);
    if (ec) {
        detail::close_lowest(stream);
        if (stopped) co_return Accepted{AcceptStage::Stopped, nullptr, {}};
        co_return Accepted{AcceptStage::Handshake, nullptr, ec.message()};
    }
    std::string alpn = selected_alpn(stream);
    auto upgrading = detail::upgrade(std::move(stream), std::move(check), limits, std::move(alpn), std::move(stop));
    co_return co_await std::move(upgrading);
}

namespace detail {

asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> connect_tls(beast::tcp_stream stream,
                                                                                  const ConnectOptions& options) {
    TlsStream secure(std::move(stream), *options.tls);
    beast::error_code parse_error;
    asio::ip::make_address(options.host, parse_error);
    // Names (not addresses) go into SNI, as servers with several certificates expect.
    if (parse_error) SSL_set_tlsext_host_name(secure.native_handle(), options.host.c_str());
    beast::get_lowest_layer(secure).expires_after(options.limits.handshake);
    auto shaking = secure.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    auto [ec] = co_await std::move(shaking);
    if (ec) co_return tl::unexpected(ec.message());
    std::string alpn = selected_alpn(secure);
    auto upgrading = handshake(std::move(secure), options, std::move(alpn));
    co_return co_await std::move(upgrading);
}

}  // namespace detail

}  // namespace talv::asio_beast
