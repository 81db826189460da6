/*
 * Runs WebSocket clients against an in-process endpoint and checks both the answers they get and
 * the lines the server logs. The tests with an endpoint construct LogCapture before it, so the
 * endpoint is destroyed first and its last lines are still captured. The server works on its own
 * threads, so a test waits for an answer or a log line before a step that depends on server state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <testing/ws_client.hpp>

#include "endpoint.hpp"
#include "ws_handler/connection.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using talv::asio_beast::FrameKind;
using talv::server::protocol::WsEvent;
using talv::server::test::Endpoint;
using talv::server::test::EndpointOptions;
using talv::server::test::LogCapture;
using talv::test::WsTestClient;

std::unique_ptr<WsTestClient> connect(const Endpoint& endpoint) {
    auto client = WsTestClient::connect(endpoint.port());
    EXPECT_TRUE(client.has_value()) << client.error();
    return client ? std::move(*client) : nullptr;
}

json read_json(WsTestClient& client) {
    auto frame = client.read();
    // A failed read or a close frame becomes a null value, so the caller's comparison fails
    // instead of the parser throwing.
    if (!frame || frame->kind != FrameKind::Text) return json();
    return json::parse(frame->data);
}

std::string request(std::string_view id, std::string_view op, json params = json::object()) {
    return json{{"id", id}, {"op", op}, {"params", std::move(params)}}.dump();
}

TEST(Connection, RequestsAreAnsweredInOrderAndRefusedFramesKeepItOpen) {
    LogCapture log;
    Endpoint endpoint;
    auto client = connect(endpoint);
    ASSERT_TRUE(log.wait_for("INFO 新的 WS 连接"));
    // The second request takes 50 ms and the third none, so the ids come back as 1, 2, 3 only if
    // the loop finishes one request before it answers the next.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client->send_text(request(std::to_string(i), i == 2 ? "slow" : "x", {{"ms", 50}})));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(read_json(*client)["id"], std::to_string(i));

    ASSERT_TRUE(client->send_binary("\x01\x02"));
    // A binary frame yields no id or op, so both read "unknown". dump() writes keys in
    // alphabetical order, which makes the exact text comparable.
    EXPECT_EQ(read_json(*client).dump(),
              R"({"error":{"code":"PROTO_INVALID_FORMAT","message":"协议仅支持 Text JSON 消息"},"id":"unknown","ok":false,"op":"unknown"})");
    ASSERT_TRUE(client->send_text("{\"id\":1}"));
    EXPECT_EQ(read_json(*client)["error"]["code"], "PROTO_MALFORMED_REQUEST");
    // A ping is answered inside the transport: the next frame is the next request's answer.
    ASSERT_TRUE(client->ping());
    auto answer = client->request(request("after-ping", "x"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->data)["id"], "after-ping");
}

TEST(Connection, EachEndHasItsLine) {
    LogCapture log;
    EndpointOptions options;
    options.limits.max_message = 1024;  // stands in for the 64 MiB limit
    Endpoint endpoint(options);

    connect(endpoint)->close();
    ASSERT_TRUE(log.wait_for("INFO WS 收到关闭帧"));
    connect(endpoint)->abort();
    ASSERT_TRUE(log.wait_for("INFO WS 连接关闭"));
    auto big = connect(endpoint);
    ASSERT_TRUE(big->send_text(std::string(1025, 'x')));
    auto refusal = big->read();  // the transport's close frame; answering it lets the server finish
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, FrameKind::Close);
    ASSERT_TRUE(log.wait_for("WARN WS 接收错误: ")) << ::testing::PrintToString(log.lines());
    // The closed, the aborted and the oversized connection each log this line, hence three.
    ASSERT_TRUE(log.wait_for("INFO WS 连接断开", 3));
    EXPECT_EQ(talv::asio_beast::WsLimits{}.max_message, 64u << 20);
}

TEST(Connection, IdleLimit) {
    LogCapture log;
    EndpointOptions options;
    options.max_live_secs = 5;
    // This sets the real wait; the logged text still shows max_live_secs, hence the "5s" expected
    // below.
    options.idle_limit = 500ms;
    Endpoint endpoint(options);

    // A slow request does not trip the limit: it runs from the start of each wait.
    auto busy = connect(endpoint);
    auto answer = busy->request(request("1", "slow", {{"ms", 900}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->data)["ok"], true);
    busy->close();
    ASSERT_TRUE(log.wait_for("INFO WS 收到关闭帧"));

    // Events keep a client open; once they stop, the silence ends it.
    auto listener = connect(endpoint);
    ASSERT_TRUE(log.wait_for("INFO 新的 WS 连接", 2));  // subscribed to the bus
    // Eight events 100 ms apart span about 800 ms, past the 500 ms limit, so the client survives
    // only if each event restarts the wait.
    for (int i = 0; i < 8; ++i) {
        endpoint.publish(WsEvent{"device_inserted", "D" + std::to_string(i), "V"});
        auto event = listener->read();
        ASSERT_TRUE(event && event->kind == FrameKind::Text);
        std::this_thread::sleep_for(100ms);  // paces the events, shorter than the limit
    }
    EXPECT_EQ(log.count("WS 连接超时"), 0u);
    ASSERT_TRUE(log.wait_for("INFO WS 连接超时（5s 无消息）"));
}

// A ping is an outcome of the wait like any frame: a client that pings more often than the limit
// stays connected, and its silence afterwards still ends it.
TEST(Connection, PingsRestartTheIdleLimit) {
    LogCapture log;
    EndpointOptions options;
    options.max_live_secs = 3;
    Endpoint endpoint(options);
    auto client = connect(endpoint);
    ASSERT_TRUE(log.wait_for("INFO 新的 WS 连接"));
    // Eight seconds of pings outlast the 3 s limit more than twice over, with gaps of only about 1
    // s.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(client->ping()) << i;
    }
    EXPECT_EQ(log.count("WS 连接超时"), 0u);
    EXPECT_EQ(log.count("WS 连接断开"), 0u);
    ASSERT_TRUE(log.wait_for("INFO WS 连接超时（3s 无消息）", 1, 10s));
}

TEST(Connection, RemovedDeviceForgetsItsVerificationsBeforeTheEvent) {
    LogCapture log;
    Endpoint endpoint;
    auto client = connect(endpoint);
    // Each pin is answered before the test moves on, so all three records exist when the event is
    // published. Two belong to D and one to E, so removing D leaves a count of 1.
    for (const auto& [device, app] : {std::pair{"D", "A1"}, {"D", "A2"}, {"E", "A1"}}) {
        ASSERT_TRUE(client->request(request("p", "pin", {{"vendor", "V"}, {"device_name", device}, {"app_name", app}})));
    }
    endpoint.publish(WsEvent{"device_removed", "D", "V"});
    EXPECT_EQ(read_json(*client).dump(), R"({"device_name":"D","event":"device_removed","vendor":"V"})");
    EXPECT_EQ(json::parse(client->request(request("c", "pins"))->data)["data"]["count"], 1);
}

TEST(Connection, FallingBehindTheBusIsLogged) {
    LogCapture log;
    Endpoint endpoint;
    auto client = connect(endpoint);
    ASSERT_TRUE(client->send_text(request("1", "slow", {{"ms", 300}})));
    // The request must already hold the loop here; otherwise it could read events as they are
    // published and never fall behind.
    ASSERT_TRUE(log.wait_for("stand-in busy for 300 ms"));
    for (int i = 0; i < 300; ++i) endpoint.publish(WsEvent{"device_inserted", std::to_string(i), "V"});
    // 300 events less 44 skipped leaves 256 still held. Numbering starts at 0, so 0 to 43 are lost
    // and "44" is the first one delivered, after the answer to the pending request.
    ASSERT_TRUE(log.wait_for("WARN 事件广播落后 44 条，已跳过"));
    EXPECT_EQ(read_json(*client)["id"], "1");
    EXPECT_EQ(read_json(*client)["device_name"], "44");
}

TEST(Connection, ShutdownEndsEveryIdleConnection) {
    LogCapture log;
    Endpoint endpoint;
    auto first = connect(endpoint);
    auto second = connect(endpoint);
    // Only the second connection gets records, so the cleanup line appears once, with 3; the first
    // has nothing to clear.
    for (const auto* app : {"A", "B", "C"}) {
        ASSERT_TRUE(second->request(request("p", "pin", {{"vendor", "V"}, {"device_name", "D"}, {"app_name", app}})));
    }
    ASSERT_TRUE(log.wait_for("INFO 新的 WS 连接", 2));
    endpoint.shutdown();
    ASSERT_TRUE(log.wait_for("INFO 收到服务关闭信号，断开 WS 连接", 2));
    ASSERT_TRUE(log.wait_for("INFO WS 连接断开", 2));
    EXPECT_TRUE(endpoint.wait_stopped());
    const auto lines = log.lines();
    const auto cleanup = std::find(lines.begin(), lines.end(), "INFO WS 断开，清理 3 条 pin_verified 记录");
    ASSERT_NE(cleanup, lines.end());
    // Searching from the cleanup line onward shows that a disconnect line follows it.
    EXPECT_NE(std::find(cleanup, lines.end(), "INFO WS 连接断开"), lines.end());
    EXPECT_EQ(log.count("清理"), 1u);
    // No connection is accepted after the signal.
    EXPECT_FALSE(WsTestClient::connect(endpoint.port()).has_value());
}

TEST(Connection, ContextHelpers) {
    using talv::server::ConnectionContext;
    // DD only shares a prefix with D, and W has the same device name under another vendor.
    // Removing V and D must drop the first two records and keep these two, so both fields have to
    // match in full.
    ConnectionContext context{"A", "C", {{"V", "D", "A"}, {"V", "D", "B"}, {"V", "DD", "A"}, {"W", "D", "A"}}};
    talv::server::forget_removed_device_pins(context.pin_verified, "V", "D");
    EXPECT_EQ(context.pin_verified.size(), 2u);
    talv::server::clear_connection_context(context);
    EXPECT_TRUE(context.pin_verified.empty() && !context.app_name && !context.container_name);
    EXPECT_EQ(talv::server::ws_handler::kResponseFallback.size(), 110u);
}

}  // namespace
