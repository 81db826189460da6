// GET /version on a new connection each time: connect, one request, the answer, then the socket
// dropped with a reset (so no TIME_WAIT piles up over the run). Against version_round_trip/ours,
// which keeps one connection, the difference is what taking up a connection costs: the
// handshake, the accept, the connection's strand and coroutine, and the peer's owner looked up.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "round_trip.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::uint16_t api_port() {
    static const std::uint16_t port =
        talv::bench::serve_api(talv::bench::runtime().executor(), talv::services::ws_client::new_link_state(),
                               talv::state::new_pin_state());
    return port;
}

void BM_version_new_connection(benchmark::State& state) {
    const auto port = api_port();
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    http::request<http::empty_body> request{http::verb::get, "/version", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.keep_alive(false);
    asio::io_context context;
    for (auto _ : state) {
        tcp::socket socket(context);
        socket.connect(endpoint);
        socket.set_option(tcp::no_delay(true));
        socket.set_option(asio::socket_base::linger(true, 0));
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(response.body().data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_version_new_connection)->Name("version_new_connection/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
