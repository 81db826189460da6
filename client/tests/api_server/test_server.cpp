/*
 * Runs the API server on background threads and talks to it with blocking socket calls from the
 * test thread. The server binds before it builds the router, because the router needs the port,
 * and starts its threads only once the accept loop is queued. The client sends each request and
 * reads the answer on the same socket, so calls on one client must not overlap.
 */
#include "test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <thread>

namespace talv::api_server::testing {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TestServer::TestServer(std::function<std::shared_ptr<Router>(std::uint16_t)> make_router, int threads,
                       ConnectionLimits limits, std::shared_ptr<platform::PeerGate> peers,
                       std::shared_ptr<ServerLoad> load)
    : m_work(asio::make_work_guard(m_context)) {
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide.
    auto listener = ApiListener::bind(m_context.get_executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    m_port = listener->port();
    std::shared_ptr<const Router> router = make_router(m_port);
    asio::co_spawn(
        m_context,
        [listener = std::move(*listener), router, limits, peers, load]() mutable -> asio::awaitable<void> {
            co_await listener.serve(router, limits, peers, load);
        },
        asio::detached);
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_context.run(); });
}

TestServer::~TestServer() {
    // Stopping the context abandons connections still open instead of waiting for them. The joins
    // must finish before the members go, since the threads run on m_context.
    m_work.reset();
    m_context.stop();
    for (auto& thread : m_threads) thread.join();
}

TestClient::TestClient(std::uint16_t port) : m_socket(m_context), m_port(port) {
    m_socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

WireResponse TestClient::send(std::string_view method, std::string_view target, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::optional<std::string> host) {
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    // Beast has no verb for an unknown method name, so the original text is set to reach the
    // server unchanged.
    if (request.method() == http::verb::unknown) request.method_string(method);
    const auto host_value = host.value_or(fmt::format("127.0.0.1:{}", m_port));
    if (!host_value.empty()) request.set(http::field::host, host_value);
    for (auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(m_socket, request);
    // An answer to HEAD carries a Content-Length but no body; without this hint the parser would
    // wait for bytes that never come.
    return read(request.method() == http::verb::head);
}

WireResponse TestClient::send_raw(std::string_view bytes, bool head) {
    // A server that refuses early answers while the rest is still being written, and stops reading
    // after a while. The answer is read while the bytes go out, so a slow (loaded) run still sees it
    // before the server gives up on the rest and resets the connection.
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(m_socket, asio::buffer(bytes), ignored);
    });
    try {
        auto response = read(head);
        writer.join();
        return response;
    } catch (...) {
        boost::system::error_code ignored;
        // Unblocks a writer still stuck in its write. Without it the join could hang, and leaving
        // without a join would terminate the process.
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        writer.join();
        throw;
    }
}

WireResponse TestClient::read(bool head) {
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    // Beast's default limit for response bodies is 8 MiB, which the 16 MiB echo answer would
    // exceed.
    parser.body_limit(boost::none);
    http::read(m_socket, buffer, parser);
    // Persistent connections only: nothing past the answer is expected.
    return parser.release();
}

}  // namespace talv::api_server::testing
