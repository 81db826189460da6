// The TLS half of the WebSocket transport, client role: the handshake and the upgrade over it.

#include <boost/asio/ip/address.hpp>

#include "websocket_tls_stream.hpp"

namespace talv::asio_beast::detail {

asio::awaitable<tl::expected<std::unique_ptr<WebSocket>, std::string>> connect_tls(beast::tcp_stream stream,
                                                                                  const ConnectOptions& options) {
    TlsStream secure(std::move(stream), *options.tls);
    const auto strand = secure.get_executor();
    co_await enter(strand);
    beast::error_code parse_error;
    asio::ip::make_address(options.host, parse_error);
    // Names (not addresses) go into SNI, as servers with several certificates expect.
    if (parse_error) SSL_set_tlsext_host_name(secure.native_handle(), options.host.c_str());
    beast::get_lowest_layer(secure).expires_after(options.limits.handshake);
    auto shaking = secure.async_handshake(asio::ssl::stream_base::client, on_strand(strand));
    auto [ec] = co_await std::move(shaking);
    if (ec) co_return tl::unexpected(ec.message());
    std::string alpn = selected_alpn(secure);
    auto upgrading = handshake(std::move(secure), options, std::move(alpn));
    co_return co_await std::move(upgrading);
}

}  // namespace talv::asio_beast::detail
