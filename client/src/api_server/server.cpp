#include "api_server/server.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "api_server/extract.hpp"
#include "logging/log.hpp"

namespace talv::api_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After refusing a body we close; reading what the caller still sends lets it see the answer
// instead of a reset. Bounded by an idle time, a total time and a byte count.
constexpr auto kLingerIdle = std::chrono::seconds(2);
constexpr auto kLingerTotal = std::chrono::seconds(30);
constexpr std::uint64_t kLingerBytes = 2 * kMaxBodyBytes;

HttpRequest to_request(const http::request<http::string_body>& wire) {
    auto request = make_request(std::string(wire.method_string()), std::string(wire.target()));
    request.version = wire.version();
    for (const auto& field : wire) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    return request;
}

http::response<http::string_body> to_wire(HttpResponse&& response, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> wire{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) wire.set(name, value);
    const auto length = response.body.size();
    if (!head) wire.body() = std::move(response.body);
    wire.keep_alive(keep_alive);
    wire.content_length(length);
    return wire;
}

asio::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
    std::vector<char> sink(64 * 1024);
    std::uint64_t discarded = 0;
    while (discarded < kLingerBytes) {
        stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kLingerIdle));
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
        if (ec) break;
        discarded += n;
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        // The parser would refuse a long Content-Length at the header already; the cap is ours to
        // answer, so it applies from the body on.
        parser.body_limit(boost::none);
        auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAwait);
        if (header_ec && header_ec.category() == http::make_error_code(http::error::bad_target).category() &&
            header_ec != http::error::end_of_stream) {
            // A request that is not HTTP/1.1 gets a plain 400 and the connection ends.
            static constexpr std::string_view kBadRequest =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)co_await asio::async_write(stream, asio::buffer(kBadRequest), kAwait);
            break;
        }
        if (header_ec) break;
        parser.body_limit(kMaxBodyBytes);

        bool too_large = parser.content_length() && *parser.content_length() > kMaxBodyBytes;
        if (!too_large) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
                if (ec) break;
            }
            auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kAwait);
            if (body_ec == http::error::body_limit) {
                too_large = true;
            } else if (body_ec) {
                break;
            }
        }

        const auto& wire = parser.get();
        auto request = to_request(wire);
        request.body_too_large = too_large;
        if (!too_large) request.body = std::move(parser.get().body());
        const bool head = wire.method() == http::verb::head;
        const bool keep_alive = wire.keep_alive() && !too_large;
        const auto version = wire.version();

        auto handling = router->handle(std::move(request));
        auto answer = to_wire(co_await std::move(handling), version, head, keep_alive);
        auto [write_ec, written] = co_await http::async_write(stream, answer, kAwait);
        if (write_ec) break;
        if (too_large) {
            co_await linger(stream);
            co_return;
        }
        if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool skippable(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

}  // namespace

ApiListener::ApiListener(tcp::acceptor acceptor) : m_acceptor(std::make_shared<tcp::acceptor>(std::move(acceptor))) {}

tl::expected<ApiListener, std::string> ApiListener::bind(const asio::any_io_executor& executor, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::unexpected(fmt::format("绑定端口 {} 失败: {}", port, ec.message()));
    return ApiListener(std::move(acceptor));
}

std::uint16_t ApiListener::port() const { return m_acceptor->local_endpoint().port(); }

asio::awaitable<std::string> ApiListener::serve(std::shared_ptr<const Router> router) {
    auto acceptor = m_acceptor;
    asio::steady_timer pause(acceptor->get_executor());
    while (true) {
        auto [ec, socket] = co_await acceptor->async_accept(kAwait);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return fmt::format("服务运行出错: {}", ec.message());
        }
        if (ec) {
            if (skippable(ec)) continue;
            logging::logger("talv_client::api_server")->error("accept error: {}", ec.message());
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(kAwait);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto strand = asio::make_strand(acceptor->get_executor());
        asio::co_spawn(strand, serve_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace talv::api_server
