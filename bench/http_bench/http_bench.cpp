// Round trips of GET /version on loopback over persistent connections, through the whole stack:
// listener, connection coroutine, router layers, handler and envelope.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "round_trip.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class BenchServer {
public:
    BenchServer()
        : m_work(asio::make_work_guard(m_context)),
          m_port(talv::bench::serve_api(m_context.get_executor(), talv::services::ws_client::new_link_state())) {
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
    std::uint16_t m_port;
    std::vector<std::thread> m_threads;
};

BenchServer& server() {
    static BenchServer instance;
    return instance;
}

void BM_version_round_trip(benchmark::State& state) {
    talv::bench::run_round_trips(state, server().port(), http::request<http::empty_body>{http::verb::get, "/version", 11});
}
BENCHMARK(BM_version_round_trip)->Name("version_round_trip/ours")->UseRealTime();
BENCHMARK(BM_version_round_trip)->Name("version_round_trip/ours")->Threads(4)->UseRealTime();

}  // namespace
