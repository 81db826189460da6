#pragma once
// Shared by the HTTP benchmarks: the API served on a loopback port of the system's choosing, and
// round trips of one request over one persistent connection.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api_server/api_server.hpp"
#include "api_server/server.hpp"
#include "async/runtime.hpp"

namespace talv::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The origin of the page the cached-PIN rows sign for: its requests send it, and its PIN is the one
// kept (a PIN is kept per origin).
inline constexpr const char* kPageOrigin = "http://127.0.0.1:8080";

// The one runtime of the benchmark process, made as the client makes its own (event threads and
// blocking pool sized from the cores), so the figures are the program's.
inline async::Runtime& runtime() {
    static const auto instance = [] {
        auto made = async::Runtime::create();
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
    }();
    return *instance;
}

// Serves the whole API for `link` and `pins` (and `app`, the handle on the sidecar connection; a
// fresh one when not given) on `executor`; returns the port.
inline std::uint16_t serve_api(const asio::any_io_executor& executor,
                               std::shared_ptr<services::ws_client::LinkState> link,
                               std::shared_ptr<state::PinState> pins,
                               std::shared_ptr<services::ws_client::AppState> app = nullptr) {
    auto listener = api_server::ApiListener::bind(executor, 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    const std::uint16_t port = listener->port();
    api_server::RouterSettings settings;
    settings.host_port = port;
    if (!app) app = services::ws_client::new_app_state();
    std::shared_ptr<const api_server::Router> router =
        api_server::build_router(std::move(link), std::move(pins), std::move(app), settings);
    asio::co_spawn(
        executor,
        [listener = std::move(*listener), router]() mutable -> asio::awaitable<void> {
            auto serving = listener.serve(router);
            co_await std::move(serving);
        },
        asio::detached);
    return port;
}

// Sends `request` (its Host set here) once per iteration and reads the answer, which must be 200.
template <class Body>
void run_round_trips(benchmark::State& state, std::uint16_t port, http::request<Body> request) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket.set_option(asio::ip::tcp::no_delay(true));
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

}  // namespace talv::bench
