// Connections that are busy in the moment the sidecar shuts down or a limit closes them: each end
// of a stream (a close frame's teardown, a ping's answer, a limit's close, the loop's abort) must
// meet the others on the stream's own strand. Before that held, these cycles crashed the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <testing/ws_client.hpp>

#include "endpoint.hpp"
#include "raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using talv::server::test::Endpoint;
using talv::server::test::EndpointOptions;
using talv::server::test::RawClient;
using talv::test::WsTestClient;

// Many more event threads than cores: a thread is then often preempted in the middle of a step,
// which makes the meetings of a stream's steps on two threads likelier.
constexpr unsigned kThreads = 32;

std::string request_text(std::string_view id, std::string_view op, nlohmann::json params = nlohmann::json::object()) {
    return nlohmann::json{{"id", id}, {"op", op}, {"params", std::move(params)}}.dump();
}

// Upgrades, sends a close frame and reads the server's, then keeps its own side open: the server
// stays inside its closing handshake's teardown, waiting for the end of the stream.
bool hold_in_teardown(RawClient& client, std::uint16_t port) {
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!client.send(upgrade) || !client.read_until("\r\n\r\n", 5s)) return false;
    // FIN + close, masked, two bytes of payload: the code 1000 under the mask 01 02 03 04.
    constexpr char kClose[] = {'\x88', '\x82', '\x01', '\x02', '\x03', '\x04', '\x02', '\xea'};
    return client.send(std::string_view(kClose, sizeof kClose)) && client.read_until("\x88\x02\x03\xe8", 5s);
}

// The shutdown meets, in every cycle, connections inside their closing handshake, a request in
// flight, a second shutdown and a ping.
TEST(ShutdownStress, BusyConnectionsMeetTheShutdownSafely) {
    constexpr int kCycles = 40;
    constexpr int kClosing = 8;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        EndpointOptions options;
        options.io_threads = kThreads;
        Endpoint endpoint(options);
        std::vector<std::unique_ptr<RawClient>> closing;
        for (int i = 0; i < kClosing; ++i) {
            closing.push_back(std::make_unique<RawClient>(endpoint.port()));
            ASSERT_TRUE(hold_in_teardown(*closing.back(), endpoint.port()));
        }
        auto busy = WsTestClient::connect(endpoint.port());
        auto asking = WsTestClient::connect(endpoint.port());
        auto second = WsTestClient::connect(endpoint.port());
        ASSERT_TRUE(busy && asking && second);
        ASSERT_TRUE((*busy)->send_text(request_text("1", "slow", {{"ms", cycle % 3}})));
        ASSERT_TRUE((*asking)->send_text(request_text("2", "shutdown", {{"confirm", true}})));
        ASSERT_TRUE((*second)->send_text(request_text("3", "shutdown", {{"confirm", true}})));
        (void)(*busy)->ping();
        EXPECT_TRUE(endpoint.wait_stopped(5s));
    }
}

// Many connections reach their upgrade limit at once while their bytes keep arriving: each one's
// read and its limit's close meet on one strand, and the listener goes on serving.
TEST(ShutdownStress, SlowUpgradesAtTheirLimitCloseSafely) {
    constexpr int kRounds = 3;
    constexpr int kClients = 300;
    constexpr auto kLimit = 300ms;
    EndpointOptions options;
    options.limits.upgrade = kLimit;
    options.io_threads = kThreads;
    Endpoint endpoint(options);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(endpoint.port()));
            ASSERT_TRUE(clients.back()->send("GET /ws HTTP/1.1\r\n")) << i;
        }
        // A header name, a byte at a time, until a moment past the limit; then silence, so a server
        // that fell behind still sees each limit pass.
        const auto start = std::chrono::steady_clock::now();
        const auto give_up = start + 10s;
        std::size_t closed = 0;
        while (closed < clients.size() && std::chrono::steady_clock::now() < give_up) {
            const bool trickling = std::chrono::steady_clock::now() < start + kLimit + 200ms;
            closed = 0;
            for (auto& client : clients) {
                if (trickling) client->send("x");
                closed += client->closed_by_peer();
            }
            std::this_thread::sleep_for(trickling ? 5ms : 20ms);
        }
        EXPECT_EQ(closed, clients.size());
    }
    auto after = WsTestClient::connect(endpoint.port());
    ASSERT_TRUE(after);
    auto answer = (*after)->request(request_text("after", "x"));
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->data.find(R"("ok":true)"), std::string::npos);
}

}  // namespace
