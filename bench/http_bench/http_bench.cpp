// Round trips of GET /version on loopback over persistent connections, through the whole stack:
// listener, connection coroutine, router layers, handler and envelope. The reference is a bare
// Beast server on the same runtime answering the same bytes: a coroutine per connection on its
// own strand, read, answer, write.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "round_trip.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Two servers are compared by the same client loop from round_trip.hpp. Each port comes from a
// static that starts its server on first use, so the 32 client threads share one server of each
// kind and startup falls before the timed loop. The statics form a chain: bare_port() needs
// version_answer(), which fetches over a real connection from ours_port(). Both servers run on the
// shared runtime and stay up between benchmarks.
std::uint16_t ours_port() {
    static const std::uint16_t port =
        talv::bench::serve_api(talv::bench::runtime().executor(), talv::services::ws_client::new_link_state(),
                               talv::state::new_pin_state());
    return port;
}

// What our server answers to GET /version, fetched once: the bare server sends the same.
const http::response<http::string_body>& version_answer() {
    static const auto answer = [] {
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ours_port()));
        http::request<http::empty_body> request{http::verb::get, "/version", 11};
        request.set(http::field::host, fmt::format("127.0.0.1:{}", ours_port()));
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    }();
    return answer;
}

asio::awaitable<void> bare_connection(tcp::socket socket) {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        // A fresh message for each request, so no fields or body carry over. The buffer outlives
        // the loop turn because a read may already have taken bytes of the next request.
        http::request<http::string_body> request;
        auto [read_ec, read] = co_await http::async_read(stream, buffer, request, kAwait);
        // A client closing its connection also arrives here as an error, so this is the ordinary
        // way out.
        if (read_ec) break;
        // A copy, since keep_alive() may change the headers and the static answer is shared by all
        // connections.
        auto response = version_answer();
        response.keep_alive(request.keep_alive());
        auto [write_ec, written] = co_await http::async_write(stream, response, kAwait);
        if (write_ec || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::uint16_t bare_port() {
    static const std::uint16_t port = [] {
        // Fetched here, before the first accept: the fetch blocks, and left to the first
        // bare_connection it would hold up a runtime thread in the middle of a measurement.
        version_answer();
        auto executor = talv::bench::runtime().executor();
        // Port 0 lets the system choose; the real number is read back below. The acceptor already
        // listens once constructed, so a client may connect before the coroutine first runs. It is
        // shared because that coroutine outlives this initialiser.
        auto acceptor = std::make_shared<tcp::acceptor>(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        asio::co_spawn(
            executor,
            [acceptor]() -> asio::awaitable<void> {
                while (true) {
                    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                    // The client sets the same option, so neither side holds back small writes.
                    // Passing ec keeps a failure from throwing out of the accept loop.
                    socket.set_option(tcp::no_delay(true), ec);
                    auto strand = asio::make_strand(acceptor->get_executor());
                    asio::co_spawn(strand, bare_connection(std::move(socket)), asio::detached);
                }
            },
            asio::detached);
        return acceptor->local_endpoint().port();
    }();
    return port;
}

void BM_version_ours(benchmark::State& state) {
    talv::bench::run_round_trips(state, ours_port(), http::request<http::empty_body>{http::verb::get, "/version", 11});
}
void BM_version_bare(benchmark::State& state) {
    talv::bench::run_round_trips(state, bare_port(), http::request<http::empty_body>{http::verb::get, "/version", 11});
}
// One keep-alive connection, then 32 at once (one client thread each).
BENCHMARK(BM_version_ours)->Name("version_round_trip/ours")->UseRealTime();
BENCHMARK(BM_version_bare)->Name("version_round_trip/bare_beast")->UseRealTime();
BENCHMARK(BM_version_ours)->Name("version_round_trip_32/ours")->Threads(32)->UseRealTime();
BENCHMARK(BM_version_bare)->Name("version_round_trip_32/bare_beast")->Threads(32)->UseRealTime();

}  // namespace
