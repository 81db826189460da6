// Requests to the sidecar through the real link: ws_request over the connection the connection
// loop keeps, to the scripted server, which answers each request at once. The reference is the
// bare transport on the same server: one connection, send and read in one coroutine. Their ratio
// is what the link adds (the pending table, its locks, the reply channel and its deadline, the
// loop's routing).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/stop_signal.hpp"
#include "services/ws_client/connection.hpp"
#include "services/ws_client/request.hpp"
#include "services/ws_client/transport.hpp"
#include "testing/ws_scripted_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace talv::services::ws_client;

// Both benchmarks talk to a scripted server that replies through this function, and both hand each
// request to a runtime with co_spawn and block on its future, so that hop counts equally in the
// two figures. One goes through ws_request and the connection loop, the other straight through a
// transport. Each call builds its own server and runtime before the timed loop and takes the
// runtime down after it. Text that is not a JSON object gets no reply; otherwise the id and op are
// echoed back.
std::vector<std::string> answer(const std::string& text) {
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object()) return {};
    return {nlohmann::json{{"id", request["id"]}, {"op", request["op"]}, {"ok", true}, {"data", {{"devices", nlohmann::json::array()}}}}.dump()};
}

// Built once and shared, so making the parameters is not timed.
const nlohmann::json& params() {
    static const nlohmann::json value = {{"device_name", "bench"}, {"vendor", "softskf"}};
    return value;
}

void link_round_trip_ours(benchmark::State& state) {
    talv::test::WsScriptedServer server(answer);
    auto runtime = std::move(talv::async::Runtime::create(2, 2).value());
    auto link = new_link_state();
    auto client = std::make_shared<WsClient>(new_ws_client());
    LoopCells cells{std::make_shared<std::atomic<bool>>(true), std::make_shared<talv::async::StopSignal>(),
                    std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(::getpid()))};
    // The loop's callback writes to this local by reference, so the function must not return
    // before it has turned true.
    std::atomic<bool> ended{false};
    LoopTimings timings;
    spawn_connection_loop(runtime->executor(), link, server.port(), cells, client, timings, [&] { ended.store(true); });
    while (read_link_status(*link).connection_state != ConnectionState::Connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto _ : state) {
        auto reply = asio::co_spawn(runtime->executor(), ws_request(*client, "get_pin_info", params(), 10), asio::use_future).get();
        // Two failures are told apart by the reply: none came back, or one came back with ok
        // false. Either ends the run.
        if (!reply || !reply->ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    // The order matters: stop is raised, the client closed, then the loop's end awaited, and only
    // then the runtime shut down, since the loop runs on it.
    cells.stop->raise();
    asio::co_spawn(runtime->executor(), close_ws_client(*client), asio::use_future).wait();
    while (!ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runtime->shutdown_now();
}

void link_round_trip_transport(benchmark::State& state) {
    talv::test::WsScriptedServer server(answer);
    auto runtime = std::move(talv::async::Runtime::create(2, 2).value());
    auto transport = asio::co_spawn(runtime->executor(), connect_transport(runtime->executor(), server.port()), asio::use_future).get();
    if (!transport) {
        state.SkipWithError("no connection");
        return;
    }
    // Encoded once, outside the timing. Every turn sends the same id, which does no harm as
    // nothing here matches replies to requests.
    const auto frame = request_frame(new_request_id(), "get_pin_info", params());
    // Both arguments are taken by value, so the coroutine frame owns them across its suspensions.
    auto round_trip = [](std::shared_ptr<Transport> line, std::string text) -> asio::awaitable<bool> {
        auto sending = line->send_text(std::move(text));
        if (!co_await std::move(sending)) co_return false;
        auto reading = line->read();
        auto frame = co_await std::move(reading);
        // Any text frame counts as the answer; its content is not parsed.
        co_return frame.kind == FrameKind::Text;
    };
    for (auto _ : state) {
        if (!asio::co_spawn(runtime->executor(), round_trip(*transport, frame), asio::use_future).get()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    (*transport)->abort();
    // Clears the shared pointer held in the result, not the transport itself, while the runtime is
    // still up.
    transport->reset();
    runtime->shutdown_now();
}

}  // namespace

// Wall time, because the benchmark thread mostly sleeps on the future and its own CPU time would
// miss the work.
BENCHMARK(link_round_trip_ours)->Name("link_round_trip/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(link_round_trip_transport)->Name("link_round_trip/transport")->Unit(benchmark::kMicrosecond)->UseRealTime();
