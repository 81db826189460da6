/*
 * Passes each operation on to the one socket the Transport owns, after connect_transport has
 * opened it; the socket's errors come back unchanged as results.
 */
#include "services/ws_client/transport.hpp"

namespace talv::services::ws_client {
namespace asio = boost::asio;

asio::awaitable<tl::expected<void, std::string>> Transport::send_text(std::string text) {
    auto sending = m_socket->send_text(std::move(text));
    co_return co_await std::move(sending);
}

asio::awaitable<WsFrame> Transport::read() {
    auto reading = m_socket->read();
    co_return co_await std::move(reading);
}

asio::awaitable<void> Transport::close() {
    auto closing = m_socket->close();
    co_await std::move(closing);
}

void Transport::abort() { m_socket->abort(); }

asio::awaitable<tl::expected<std::shared_ptr<Transport>, std::string>> connect_transport(asio::any_io_executor executor,
                                                                                      std::uint16_t port) {
    // Only the port is set; every other option keeps its default.
    asio_beast::ConnectOptions options;
    options.port = port;
    auto connecting = asio_beast::connect(std::move(executor), std::move(options));
    auto socket = co_await std::move(connecting);
    if (!socket) co_return tl::unexpected(socket.error());
    // Made only after the connect succeeded, since the methods above use m_socket without a null
    // check.
    co_return std::make_shared<Transport>(std::move(*socket));
}

}  // namespace talv::services::ws_client
