#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "async/stop_signal.hpp"
#include "link_support.hpp"
#include "services/ws_client/request.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/tls_identity.hpp"
#include "testing/ws_client.hpp"
#include "testing/ws_scripted_server.hpp"

namespace {

using namespace talv::services::ws_client;
using talv::state::PinScope;
using talv::test::device;
using talv::test::eventually;
using talv::test::frame_of;
using talv::test::LinkWorld;
using talv::test::reply;
using talv::test::WsScriptedServer;
using namespace std::chrono_literals;

std::size_t count_op(const WsScriptedServer& server, const std::string& op) {
    const auto frames = server.received();
    return std::count_if(frames.begin(), frames.end(), [&](const std::string& text) {
        auto frame = nlohmann::json::parse(text, nullptr, false);
        return frame.is_object() && frame.value("op", "") == op;
    });
}

// A sidecar that lists `devices` as its sessions and ignores every other request.
WsScriptedServer::Script listing(nlohmann::json devices) {
    return [devices](const std::string& text) -> std::vector<std::string> {
        auto request = frame_of(text);
        if (request["op"] == "get_connected_devices") return {reply(request, {{"devices", devices}})};
        return {};
    };
}

TEST(ConnectionLoop, ConnectsRefreshesAndStopsWhileIdle) {
    talv::testing::LogCapture logs;
    WsScriptedServer server(listing({device("v", "A"), device("v", "B", "connecting"), device("w", "C")}));
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 2; }));
    EXPECT_EQ(world.state(), ConnectionState::Connected);
    auto state = read_device_state(*world.link);
    EXPECT_EQ(state.ready_devices, (std::vector<DeviceKey>{{"v", "A"}, {"w", "C"}}));
    EXPECT_EQ(state.selected_device, (DeviceKey{"v", "A"}));
    // Logged just after the list is stored.
    EXPECT_TRUE(logs.wait_for(R"(刷新已建会话设备完成: inserted=true, devices=[DeviceKey { vendor: "v", device_name: "A" }, DeviceKey { vendor: "w", device_name: "C" }])"));

    // The request frame: a UUID version 7 id, keys in order, empty params.
    auto frame = server.received().front();
    auto id = frame_of(frame)["id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_EQ(frame, R"({"id":")" + id + R"(","op":"get_connected_devices","params":{}})");

    // Idle a while, the loop still routes replies.
    std::this_thread::sleep_for(200ms);
    auto again = world.run(ws_request(*world.client, "get_connected_devices", nlohmann::json::object(), 5));
    ASSERT_TRUE(again && again->ok);

    ASSERT_TRUE(world.stop());
    EXPECT_TRUE(logs.has("WS 消息循环收到停止指令，退出"));
    EXPECT_EQ(world.state(), ConnectionState::Connected);
    // The writer is gone: a call now fails at once and leaves nothing waiting.
    auto late = world.run(ws_request(*world.client, "sign", nlohmann::json::object(), 15));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().rfind("发送 WS 请求失败: ", 0), 0u);
    EXPECT_TRUE(world.run([](auto client) -> boost::asio::awaitable<bool> {
        auto pending = co_await client->pending->lock();
        co_return pending->empty();
    }(world.client)));
}

TEST(ConnectionLoop, RepliesReachTheirOwnCallsInAnyOrder) {
    // The first "slow" request is answered only together with the second, after it.
    std::mutex held_mutex;
    std::optional<nlohmann::json> held;
    WsScriptedServer server([&](const std::string& text) -> std::vector<std::string> {
        auto request = frame_of(text);
        if (request["op"] != "echo") return {};
        std::lock_guard lock(held_mutex);
        if (!held) {
            held = request;
            return {};
        }
        return {reply(request, request["params"]), reply(*held, (*held)["params"])};
    });
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
    auto first = boost::asio::co_spawn(world.runtime->executor(), ws_request(*world.client, "echo", {{"n", 1}}, 5),
                                       boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return count_op(server, "echo") == 1; }));
    auto second = world.run(ws_request(*world.client, "echo", {{"n", 2}}, 5));
    auto first_reply = first.get();
    ASSERT_TRUE(first_reply && second);
    EXPECT_EQ((*first_reply).data, nlohmann::json({{"n", 1}}));
    EXPECT_EQ(second->data, nlohmann::json({{"n", 2}}));
    EXPECT_NE(first_reply->id, second->id);
}

TEST(ConnectionLoop, LateReplyAfterTheTimeLimitIsDiscarded) {
    std::mutex held_mutex;
    std::optional<nlohmann::json> held;
    WsScriptedServer server([&](const std::string& text) -> std::vector<std::string> {
        auto request = frame_of(text);
        if (request["op"] == "slow") {
            std::lock_guard lock(held_mutex);
            held = request;
            return {};
        }
        return {reply(request, {{"devices", nlohmann::json::array()}})};
    });
    talv::testing::LogCapture logs;
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
    auto timed_out = world.run(ws_request(*world.client, "slow", nlohmann::json::object(), 1));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "WS 请求超时（1s）: op=slow");
    {
        std::lock_guard lock(held_mutex);
        ASSERT_TRUE(held);
        server.push(reply(*held, nlohmann::json::object()));
    }
    server.push("{}");
    // Routed to nobody; the connection stays and the table is empty. Frames are read in order: the
    // marker's line comes once both were handled.
    server.push(R"({"event":"marker","device_name":"M"})");
    ASSERT_TRUE(logs.wait_for("未知设备事件: marker"));
    EXPECT_EQ(world.state(), ConnectionState::Connected);
    EXPECT_TRUE(world.run([](auto client) -> boost::asio::awaitable<bool> {
        auto pending = co_await client->pending->lock();
        co_return pending->empty();
    }(world.client)));
}

// The one test that waits out the refresh's fixed 10 s limit.
TEST(ConnectionLoop, UnansweredRefreshTimesOutAfterTenSecondsAndKeepsTheList) {
    talv::testing::LogCapture logs;
    WsScriptedServer silent([](const std::string&) { return std::vector<std::string>{}; });
    LinkWorld world;
    const std::vector<DeviceKey> known{{"v", "A"}};
    store_device_list(*world.link, known, true);
    const auto began = std::chrono::steady_clock::now();
    world.start(silent.port());
    ASSERT_TRUE(silent.wait_for_received(1));
    ASSERT_TRUE(logs.wait_for("刷新设备列表失败: WS 请求超时（10s）: op=get_connected_devices", 1, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(read_device_state(*world.link).ready_devices, known);
    EXPECT_EQ(world.state(), ConnectionState::Connected);
    EXPECT_TRUE(world.run([](auto client) -> boost::asio::awaitable<bool> {
        auto pending = co_await client->pending->lock();
        co_return pending->empty();
    }(world.client)));
    // The refresh is over: the next insertion asks again.
    silent.push(R"({"event":"device_inserted","device_name":"B","vendor":"v"})");
    ASSERT_TRUE(silent.wait_for_received(2));
    EXPECT_EQ(count_op(silent, "get_connected_devices"), 2u);
}

TEST(ConnectionLoop, SidecarServingOnlyTlsIsRetriedAndNeverReached) {
    talv::testing::LogCapture logs;
    const auto tls = talv::test::make_server_context(talv::test::make_tls_identity());
    ASSERT_TRUE(tls);
    WsScriptedServer wss(listing({device("v", "A")}), tls.get());
    LinkWorld world;
    world.start(wss.port());
    // Plain ws:// meets a TLS listener: every handshake fails and the back-off goes on.
    ASSERT_TRUE(logs.wait_for("WS 将在 20ms 后重连（第 3 次）", 1, 30s));
    EXPECT_GE(logs.count("WS 连接失败 (attempt="), 3u);
    EXPECT_NE(world.state(), ConnectionState::Connected);
    EXPECT_FALSE(logs.has("刷新已建会话设备完成"));
    ASSERT_TRUE(world.stop());
    EXPECT_FALSE(wss.wait_for_connections(1, 0ms));
    // The listener itself serves wss.
    auto client_tls = talv::test::make_client_context();
    auto secure = talv::test::WsTestClient::connect(wss.port(), client_tls.get());
    ASSERT_TRUE(secure) << secure.error();
    EXPECT_TRUE(wss.wait_for_connections(1));
}

TEST(ConnectionLoop, LostLinkEndsWaitingCallsAndReconnects) {
    talv::testing::LogCapture logs;
    WsScriptedServer server(listing(nlohmann::json::array()));
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
    world.link->ukey_pin_verified.insert(DeviceKey{"v", "A"}, PinScope::local_programs());

    std::vector<std::future<tl::expected<WsResponse, std::string>>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(boost::asio::co_spawn(world.runtime->executor(),
                                              ws_request(*world.client, "hang", nlohmann::json::object(), 30),
                                              boost::asio::use_future));
    }
    ASSERT_TRUE(eventually([&] { return count_op(server, "hang") == 3; }));
    server.drop_connections();
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "WS 响应通道已关闭");
    }
    // The sidecar forgot the verification with the connection.
    EXPECT_FALSE(world.link->ukey_pin_verified.contains(DeviceKey{"v", "A"}, PinScope::local_programs()));
    ASSERT_TRUE(server.wait_for_connections(2));
    EXPECT_TRUE(logs.has("WS 将在 20ms 后重连（第 1 次）"));
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
}

// A lost link lists no key from that moment: a route then answers that the device is not there,
// as while no sidecar runs, rather than failing on the link. The next connection reads the list.
TEST(ConnectionLoop, ALostLinkEmptiesTheDeviceList) {
    WsScriptedServer server(listing({device("v", "A")}));
    LinkWorld world;
    world.timings.backoff = [](std::uint32_t) { return std::chrono::hours(1); };
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 1; }));
    server.drop_connections();
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.empty(); }, 1s));
    EXPECT_FALSE(read_device_state(*world.link).selected_device);
    EXPECT_NE(world.state(), ConnectionState::Connected);
}

// A sidecar that takes no more frames: the call's limit covers its frame's wait for the connection
// too, and the connection that took nothing by then is dropped and made anew.
TEST(ConnectionLoop, ACallWhoseFrameTheSidecarNeverTakesEndsAtItsLimit) {
    std::promise<void> release;
    const auto released = release.get_future().share();
    WsScriptedServer server([base = listing({device("v", "A")}), released](const std::string& text) {
        // The server's one thread waits here: nothing more is read from any connection.
        if (frame_of(text)["op"] == "hold") released.wait();
        return base(text);
    });
    // Let go before the server goes, however the test ends: its thread must come back to end.
    struct LetGo {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~LetGo() { now(); }
    } let_go{release};
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 1; }));
    auto holding = boost::asio::co_spawn(world.runtime->executor(), ws_request(*world.client, "hold", nlohmann::json::object(), 1),
                                         boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return count_op(server, "hold") == 1; }));
    // Far more than the loopback connection's buffers take.
    const auto began = std::chrono::steady_clock::now();
    auto big = boost::asio::co_spawn(world.runtime->executor(),
                                     ws_request(*world.client, "big", {{"blob", std::string(32u << 20, 'x')}}, 1),
                                     boost::asio::use_future);
    ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    auto result = big.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "WS 请求超时（1s）: op=big");
    ASSERT_EQ(holding.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(holding.get());
    let_go.now();
    ASSERT_TRUE(server.wait_for_connections(2));
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
}

TEST(ConnectionLoop, DeviceEvents) {
    talv::testing::LogCapture logs;
    WsScriptedServer server(listing({device("v1", "A"), device("v2", "A"), device("v", "B")}));
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 3; }));
    const DeviceKey a1{"v1", "A"}, a2{"v2", "A"}, b{"v", "B"};
    for (const auto& key : {a1, a2, b}) world.link->ukey_pin_verified.insert(key, PinScope::local_programs());

    server.push(R"({"event":"Device_removed","device_name":"A"})");
    server.push("not json");
    server.push(R"({"event":"device_inserted_failed","device_name":"C","vendor":"v","reason":"connect: x"})");
    server.push(R"({"event":"device_removed","device_name":"A","vendor":"v1"})");
    ASSERT_TRUE(logs.wait_for("设备拔出: A"));
    ASSERT_TRUE(eventually([&] { return !world.link->ukey_pin_verified.contains(a1, PinScope::local_programs()); }));
    EXPECT_TRUE(logs.has("未知设备事件: Device_removed"));
    EXPECT_TRUE(logs.has(R"(设备插入失败: C (reason=Some("connect: x")))"));
    // Only that vendor's key of the name went: the other vendor's stays listed and verified.
    EXPECT_EQ(read_device_state(*world.link).ready_devices, (std::vector<DeviceKey>{a2, b}));
    EXPECT_TRUE(world.link->ukey_pin_verified.contains(a2, PinScope::local_programs()));

    // An event that names no vendor takes every key of the name.
    server.push(R"({"event":"device_removed","device_name":"A"})");
    ASSERT_TRUE(eventually([&] { return !world.link->ukey_pin_verified.contains(a2, PinScope::local_programs()); }));
    EXPECT_EQ(read_device_state(*world.link).ready_devices, std::vector<DeviceKey>{b});

    EXPECT_FALSE(world.link->ukey_pin_verified.contains(a1, PinScope::local_programs()) ||
                 world.link->ukey_pin_verified.contains(a2, PinScope::local_programs()));
    EXPECT_TRUE(world.link->ukey_pin_verified.contains(b, PinScope::local_programs()));
    EXPECT_EQ(world.state(), ConnectionState::Connected);

    server.push(R"({"event":"device_inserted","device_name":"D","vendor":"v","app_name":"app"})");
    ASSERT_TRUE(logs.wait_for(R"(设备插入: D (vendor=Some("v")))"));
    ASSERT_TRUE(eventually([&] { return count_op(server, "get_connected_devices") == 2; }));
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 3; }));
}

// Device names and event names come from outside: each log line carries them up to the bound.
TEST(ConnectionLoop, DeviceEventLinesBoundOutsideTexts) {
    talv::testing::LogCapture logs;
    WsScriptedServer server(listing(nlohmann::json::array()));
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
    const std::string name(100000, 'n');
    const std::string shown = std::string(256, 'n') + "…(共 100000 字节)";
    server.push(nlohmann::json{{"event", "device_removed"}, {"device_name", name}}.dump());
    server.push(nlohmann::json{{"event", "device_inserted_failed"}, {"device_name", name}, {"reason", "x"}}.dump());
    ASSERT_TRUE(logs.wait_for("设备拔出: " + shown));
    ASSERT_TRUE(logs.wait_for("设备插入失败: " + shown + R"( (reason=Some("x")))"));
    EXPECT_FALSE(logs.has(name));
}

TEST(ConnectionLoop, InsertsDuringARefreshGiveOneFollowUp) {
    std::mutex held_mutex;
    std::optional<nlohmann::json> held;
    WsScriptedServer server([&](const std::string& text) -> std::vector<std::string> {
        auto request = frame_of(text);
        std::lock_guard lock(held_mutex);
        if (!held) {
            held = request;  // the connect's refresh waits
            return {};
        }
        return {reply(request, {{"devices", {device("v", "A"), device("v", "B")}}})};
    });
    talv::testing::LogCapture logs;
    LinkWorld world;
    world.start(server.port());
    ASSERT_TRUE(server.wait_for_received(1));
    server.push(R"({"event":"device_inserted","device_name":"A","vendor":"v"})");
    server.push(R"({"event":"device_inserted","device_name":"B","vendor":"v"})");
    ASSERT_TRUE(eventually([&] { return world.state() == ConnectionState::Connected; }));
    ASSERT_TRUE(logs.wait_for("设备插入: B"));
    // Both insertions were read: a second refresh, which must not come while one is out, is given
    // the time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_op(server, "get_connected_devices"), 1u);
    {
        std::lock_guard lock(held_mutex);
        server.push(reply(*held, {{"devices", {device("v", "A")}}}));
    }
    ASSERT_TRUE(eventually([&] { return read_device_state(*world.link).ready_devices.size() == 2; }));
    // The follow-up came and was answered; a third, which must not come, is given the time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_op(server, "get_connected_devices"), 2u);
}

TEST(ConnectionLoop, ListenerThatIsNotOurChildIsRefused) {
    talv::testing::LogCapture logs;
    LinkWorld world;
    world.cells.sidecar_pid->store(1);
    std::string line;
    std::uint16_t port = 0;
    {
        WsScriptedServer server(listing({device("v", "A")}));
        port = server.port();
        world.start(server.port());
        line = "WS 端口 " + std::to_string(server.port()) + " 的监听进程不是 vekta_server 子进程，断开";
        ASSERT_TRUE(logs.wait_for(line, 3));
        EXPECT_NE(world.state(), ConnectionState::Connected);
        EXPECT_EQ(count_op(server, "get_connected_devices"), 0u);
    }
    // Refused at every attempt, warned about once; another listener is warned about once more.
    EXPECT_EQ(logs.count(" warning " + line), 1u);
    EXPECT_GE(logs.count(" debug " + line), 2u);
    talv::test::ScopedEnv stub_port("TALV_STUB_PORT", std::to_string(port));
    talv::test::Stub other(TALV_SIDECAR_STUB, "shutdown");
    ASSERT_TRUE(logs.wait_for(" warning " + line, 2, 30s));
    ASSERT_TRUE(logs.wait_for(" debug " + line, logs.count(" debug " + line) + 2, 30s));
    EXPECT_EQ(logs.count(" warning " + line), 2u);
}

TEST(ConnectionLoop, NoSidecarRunning) {
    talv::testing::LogCapture logs;
    std::uint16_t port = 0;
    {
        WsScriptedServer closed([](const std::string&) { return std::vector<std::string>{}; });
        port = closed.port();
    }
    LinkWorld world;
    world.cells.running->store(false);
    world.start(port);
    ASSERT_TRUE(logs.wait_for("WS 连接失败 (attempt=2)"));
    auto status = read_link_status(*world.link);
    EXPECT_EQ(status.connection_state, ConnectionState::SidecarDown);
    EXPECT_EQ(status.retry_in_secs, 3u);
    EXPECT_EQ(status.status_message, "vekta_server 进程未启动");
    EXPECT_EQ(logs.count(" warning "), 0u);

    // The sidecar comes back but does not answer yet: the back-off starts from the grown count.
    world.cells.running->store(true);
    ASSERT_TRUE(logs.wait_for("后重连（第 "));
    for (const auto& line : logs.lines()) {
        const auto at = line.find("后重连（第 ");
        if (at == std::string::npos) continue;
        EXPECT_GE(std::stoul(line.substr(at + std::string("后重连（第 ").size())), 3u) << line;
        break;
    }
}

// Quitting gives the loop a second to end: a stop ends whatever it waits on at once, however long
// that wait would last.
TEST(ConnectionLoop, AStopEndsItsWaitAtOnce) {
    enum class Waiting { OnTheConnection, ToReconnect, ForTheSidecar };
    for (const auto waiting : {Waiting::OnTheConnection, Waiting::ToReconnect, Waiting::ForTheSidecar}) {
        SCOPED_TRACE(static_cast<int>(waiting));
        WsScriptedServer server(listing({device("v", "A")}));
        const std::uint16_t closed_port = talv::test::free_port();
        LinkWorld world;
        world.timings.backoff = [](std::uint32_t) { return std::chrono::hours(1); };
        world.timings.sidecar_wait = std::chrono::hours(1);
        world.cells.running->store(waiting != Waiting::ForTheSidecar);
        world.start(waiting == Waiting::OnTheConnection ? server.port() : closed_port);
        const auto expected = waiting == Waiting::OnTheConnection ? ConnectionState::Connected
                              : waiting == Waiting::ToReconnect   ? ConnectionState::Connecting
                                                                  : ConnectionState::SidecarDown;
        // Idle: connected with the list read, or counting down to the next try.
        ASSERT_TRUE(eventually([&] {
            const auto status = read_link_status(*world.link);
            if (status.connection_state != expected) return false;
            return expected == ConnectionState::Connected ? !read_device_state(*world.link).ready_devices.empty()
                                                          : status.retry_in_secs.has_value();
        }));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(world.stop());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
}

TEST(CountDown, PublishesWholeStepsLeft) {
    LinkWorld world;
    std::vector<std::uint64_t> published;
    talv::async::StopSignal stop;
    world.run(count_down(23ms, 10ms, [&](std::uint64_t left) { published.push_back(left); }, stop));
    EXPECT_EQ(published, (std::vector<std::uint64_t>{2, 1, 0, 0}));
}

TEST(BackoffDelay, StaysInItsBands) {
    struct Band {
        std::uint32_t attempt;
        double low, high;
    };
    for (const Band band : {Band{0, 0.8, 1.2}, Band{1, 1.6, 2.4}, Band{4, 12.8, 19.2}, Band{5, 24, 30}, Band{4294967295u, 24, 30}}) {
        for (int i = 0; i < 50; ++i) {
            const double seconds = std::chrono::duration<double>(backoff_delay(band.attempt)).count();
            EXPECT_GE(seconds, band.low);
            EXPECT_LE(seconds, band.high);
        }
    }
    EXPECT_EQ(build_ws_url(8080), "ws://127.0.0.1:8080/ws");
}

TEST(ShutdownExchange, FirstResponseDecides) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;  // for the shutdown request; {"id"} is filled in
        bool expected;
        const char* debug_line;
    };
    const Case cases[] = {
        {"positive after an event", {R"({"event":"device_removed","device_name":"A"})", "ok:shutdown"}, true, nullptr},
        {"other op", {"ok:sign"}, false, "shutdown 响应 ok=false 或未收到合法响应"},
        {"refused", {"refused"}, false, "shutdown 响应 ok=false 或未收到合法响应"},
        {"silent", {}, false, "shutdown WS 交互超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture logs;
        WsScriptedServer server([&](const std::string& text) {
            auto request = frame_of(text);
            EXPECT_EQ(request["params"], nlohmann::json({{"confirm", true}}));
            std::vector<std::string> out;
            for (const auto& a : c.answer) {
                if (a == "ok:shutdown" || a == "ok:sign") {
                    out.push_back(nlohmann::json{{"id", request["id"]}, {"op", a.substr(3)}, {"ok", true}}.dump());
                } else if (a == "refused") {
                    out.push_back(nlohmann::json{{"id", request["id"]}, {"op", "shutdown"}, {"ok", false},
                                                 {"error", {{"code", "INVALID_PARAMETER"}, {"message", "m"}}}}.dump());
                } else {
                    out.push_back(a);
                }
            }
            return out;
        });
        LinkWorld world;
        EXPECT_EQ(world.run(exchange_shutdown_request(server.port(), 300ms)), c.expected);
        if (c.debug_line) {
            EXPECT_TRUE(logs.has(c.debug_line));
        }
    }
    talv::testing::LogCapture logs;
    std::uint16_t closed_port = 0;
    {
        WsScriptedServer closed([](const std::string&) { return std::vector<std::string>{}; });
        closed_port = closed.port();
    }
    LinkWorld world;
    EXPECT_FALSE(world.run(exchange_shutdown_request(closed_port, 1s)));
    EXPECT_TRUE(logs.has("shutdown WS 交互失败: "));
}

// A sidecar on raw sockets that answers the shutdown request and the client's close frame, and then
// keeps its end open: the client stays inside its closing handshake's teardown, waiting for the
// end of the stream, until the test lets the connections go.
class HoldingSidecar {
public:
    HoldingSidecar() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_all(); });
    }
    ~HoldingSidecar() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        release();
    }
    std::uint16_t port() const { return m_port; }
    // Closes every connection held so far (one accepted meanwhile waits for the next call).
    void release() {
        std::vector<Held> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& connection : held) {
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.serving.join();
            ::close(connection.fd);
        }
    }

private:
    struct Held {
        int fd;
        std::thread serving;
    };

    void accept_all() {
        while (true) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(m_mutex);
            m_held.push_back(Held{fd, std::thread([fd] { serve(fd); })});
        }
    }
    static bool read_some(int fd, std::string& into) {
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // The payload of the next masked frame with a short length, or nothing when the peer left.
    static std::optional<std::string> read_frame(int fd, std::string& pending) {
        const auto whole = [&] { return pending.size() >= 6 && pending.size() >= 6u + (static_cast<unsigned char>(pending[1]) & 0x7fu); };
        while (!whole()) {
            if (!read_some(fd, pending)) return std::nullopt;
        }
        const std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7f;
        std::string payload = pending.substr(6, length);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= pending[2 + i % 4];
        pending.erase(0, 6 + length);
        return payload;
    }
    static void serve(int fd) {
        std::string pending;
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (!read_some(fd, pending)) return;
        }
        const auto key_at = pending.find("Sec-WebSocket-Key: ") + 19;
        const auto key = pending.substr(key_at, pending.find("\r\n", key_at) - key_at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_size = 0;
        ::EVP_Digest(key.data(), key.size(), digest, &digest_size, EVP_sha1(), nullptr);
        unsigned char accept[32] = {};
        ::EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
        const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                                   "Sec-WebSocket-Accept: " + reinterpret_cast<const char*>(accept) + "\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        const auto request = read_frame(fd, pending);
        if (!request) return;
        const auto reply = nlohmann::json{{"id", frame_of(*request)["id"]}, {"op", "shutdown"}, {"ok", true}}.dump();
        const std::string text = std::string{'\x81', static_cast<char>(reply.size())} + reply;
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (!read_frame(fd, pending)) return;
        constexpr char kClose[] = {'\x88', '\x02', '\x03', '\xe8'};
        ::send(fd, kClose, sizeof kClose, MSG_NOSIGNAL);
        // Held open: nothing more is sent, and what arrives is read until the test lets go.
        while (read_some(fd, pending)) {
        }
    }

    int m_listener;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<Held> m_held;
};

// The limit runs out while the closing handshake waits for the end of the stream: the limit's drop
// and the teardown's own steps meet on the connection's strand, for several exchanges at once,
// cycle after cycle (many more event threads than cores make a meeting on two threads likelier).
TEST(ShutdownExchange, LimitMeetingTheCloseIsSafe) {
    constexpr int kCycles = 30;
    constexpr int kAtOnce = 8;
    HoldingSidecar sidecar;
    LinkWorld world(32);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        std::vector<std::future<bool>> exchanges;
        for (int i = 0; i < kAtOnce; ++i) {
            const auto limit = std::chrono::milliseconds(40 + (cycle + i) % 7);
            exchanges.push_back(std::async(std::launch::async, [&world, &sidecar, limit] {
                return world.run(exchange_shutdown_request(sidecar.port(), limit));
            }));
        }
        for (auto& exchange : exchanges) EXPECT_FALSE(exchange.get());
        sidecar.release();
    }
}

}  // namespace
