// Round trips of GET /version on loopback over persistent connections, through the whole stack:
// listener, connection coroutine, router layers, handler and envelope.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api_server/api_server.hpp"
#include "api_server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class BenchServer {
public:
    BenchServer() : m_work(asio::make_work_guard(m_context)) {
        auto listener = talv::api_server::ApiListener::bind(m_context.get_executor(), 0);
        if (!listener) throw std::runtime_error(listener.error());
        m_port = listener->port();
        talv::api_server::RouterSettings settings;
        settings.host_port = m_port;
        std::shared_ptr<const talv::api_server::Router> router =
            talv::api_server::build_router(talv::services::ws_client::new_link_state(), settings);
        asio::co_spawn(
            m_context,
            [listener = std::move(*listener), router]() mutable -> asio::awaitable<void> {
                auto serving = listener.serve(router);
                co_await std::move(serving);
            },
            asio::detached);
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_context.run(); });
    }
    ~BenchServer() {
        m_work.reset();
        m_context.stop();
        for (auto& thread : m_threads) thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::uint16_t m_port = 0;
    std::vector<std::thread> m_threads;
};

BenchServer& server() {
    static BenchServer instance;
    return instance;
}

void BM_version_round_trip(benchmark::State& state) {
    const auto port = server().port();
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    http::request<http::empty_body> request{http::verb::get, "/version", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(response.body().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_version_round_trip)->Name("version_round_trip/ours")->UseRealTime();
BENCHMARK(BM_version_round_trip)->Name("version_round_trip/ours")->Threads(4)->UseRealTime();

}  // namespace
