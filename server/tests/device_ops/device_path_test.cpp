/*
 * Sends requests through the dispatcher in the test's thread and checks the reply, the commands a
 * device thread saw, and the names and PIN verifications kept on the connection. Devices are
 * registry entries backed by FakeDevice threads, which record a command before they answer it, so
 * the record is complete once dispatch returns. Control runs from a request through parameter,
 * lookup, session and PIN checks to the thread, and a reply can then change the connection that
 * asked. Tests that look at several requests in a row depend on their order, because m_context
 * carries over from one dispatch to the next.
 */
#include <gtest/gtest.h>

#include "dispatch_fixture.hpp"

namespace {

using nlohmann::json;
using talv::server::device_manager::DeviceState;
using talv::server::device_thread::DeviceCommand;
using talv::server::protocol::ContextUpdate;
using talv::server::protocol::NameUpdate;
using talv::server::protocol::WsResponse;
using talv::server::test::FakeDevice;
namespace protocol = talv::server::protocol;

// gtest builds a new instance for each test, so registry entries, names and verifications do not
// carry over between tests. FakeDevice objects are locals of a test body, so their threads are
// joined before the fixture's members go.
class DevicePath : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    // Adds the routing keys to `extra`, replacing any of the same name. The vendor is fixed to
    // "v", so a device reached through this helper must be registered under "v". `extra` has to be
    // an object, since a string key on a JSON array throws.
    static json on(std::string device, json extra = json::object()) {
        extra["vendor"] = "v";
        extra["device_name"] = std::move(device);
        return extra;
    }
};

TEST_F(DevicePath, RefusalsComeInOrderAndReachNoThread) {
    FakeDevice ready(*m_state.registry, "v", "ready", DeviceState::Ready);
    FakeDevice connecting(*m_state.registry, "v", "connecting", DeviceState::Connecting);
    FakeDevice failed(*m_state.registry, "v", "failed", DeviceState::Failed, std::nullopt, "SKF_ConnectDev 失败");
    // Without an error text the expected reply has no "details" at all, while the device above
    // gets its text as details.reason.
    FakeDevice silent_failure(*m_state.registry, "v", "failed-quietly", DeviceState::Failed, std::nullopt);
    struct Case {
        std::string op;
        json params;
        std::string expected;
    };
    // The rows follow the order of the checks: vendor, device_name, lookup, session state,
    // unsupported parameters, PIN. Some rows break two rules to fix that order: "foo" without a
    // vendor is told about the vendor and not about the operation, and "sign" with a
    // container_name is refused for the parameter although no PIN was verified. A null app_name
    // still counts as given, and app_name is named before container_name when both are there.
    const Case kCases[] = {
        {"foo", json{{"device_name", "ready"}}, R"({"id":"7","op":"foo","ok":false,"error":{"code":"PROTO_MISSING_PARAM","message":"缺少参数: vendor"}})"},
        {"sign", json{{"vendor", ""}}, R"({"id":"7","op":"sign","ok":false,"error":{"code":"PROTO_MISSING_PARAM","message":"缺少参数: vendor"}})"},
        {"sign", json::array({"v"}), R"({"id":"7","op":"sign","ok":false,"error":{"code":"PROTO_MISSING_PARAM","message":"缺少参数: vendor"}})"},
        {"sign", json{{"vendor", "v"}, {"device_name", 5}},
         R"({"id":"7","op":"sign","ok":false,"error":{"code":"PROTO_MISSING_PARAM","message":"缺少参数: device_name"}})"},
        {"sign", on("absent"), R"({"id":"7","op":"sign","ok":false,"error":{"code":"DEVICE_NOT_FOUND","message":"设备 v/absent 不在路由表中"}})"},
        {"sign", on("connecting"), R"({"id":"7","op":"sign","ok":false,"error":{"code":"DEVICE_SESSION_NOT_READY","message":"设备会话建立中"}})"},
        {"sign", on("failed"),
         R"({"id":"7","op":"sign","ok":false,"error":{"code":"DEVICE_SESSION_FAILED","message":"设备会话建立失败","details":{"reason":"SKF_ConnectDev 失败"}}})"},
        {"sign", on("failed-quietly"), R"({"id":"7","op":"sign","ok":false,"error":{"code":"DEVICE_SESSION_FAILED","message":"设备会话建立失败"}})"},
        {"verify_pin", on("ready", {{"app_name", nullptr}}),
         R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"INVALID_PARAMETER","message":"不支持的参数: app_name"}})"},
        {"sign", on("ready", {{"container_name", "c"}, {"app_name", "A"}}),
         R"({"id":"7","op":"sign","ok":false,"error":{"code":"INVALID_PARAMETER","message":"不支持的参数: app_name"}})"},
        {"sign", on("ready", {{"container_name", "c"}}),
         R"({"id":"7","op":"sign","ok":false,"error":{"code":"INVALID_PARAMETER","message":"不支持的参数: container_name"}})"},
        {"sign", on("ready"), R"({"id":"7","op":"sign","ok":false,"error":{"code":"PIN_NOT_VERIFIED","message":"PIN 未验证"}})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(text(dispatch(c.op, c.params)), c.expected);
    }
    // A forwarded command would already be recorded here, as FakeDevice stores it before replying.
    for (const auto* device : {&ready, &connecting, &failed, &silent_failure}) EXPECT_TRUE(device->seen().empty());
}

// The names in a command come from the connection, not from the parameters or the registry entry:
// the entry says "APP" and the request says "other", yet the thread sees "MINE" and "box". The
// parameters travel unchanged, including vendor and device_name.
TEST_F(DevicePath, ForwardedCommandsCarryTheConnectionsNames) {
    FakeDevice ready(*m_state.registry, "v", "ready", DeviceState::Ready);
    m_context.app_name = "MINE";
    m_context.container_name = "box";
    EXPECT_EQ(outcome(dispatch("open_container", on("ready", {{"container_name", "other"}}))), "ok");
    EXPECT_EQ(outcome(dispatch("open_application", on("ready", {{"app_name", "APP"}}))), "ok");
    EXPECT_EQ(outcome(dispatch("foo", on("ready"))), "ok");  // the device thread decides about names it does not know
    const auto seen = ready.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].op, "open_container");
    EXPECT_EQ(seen[0].app_name, "MINE");
    EXPECT_EQ(seen[0].container_name, "box");
    EXPECT_EQ(seen[0].params, on("ready", {{"container_name", "other"}}));
    EXPECT_FALSE(seen[0].pin_verified_flag);
    EXPECT_EQ(seen[2].op, "foo");
}

TEST_F(DevicePath, AThreadThatIsGoneOrSilent) {
    auto [tx, rx] = talv::async::make_thread_channel<DeviceCommand>();
    // Dropping the receiver leaves the entry with a sender that nobody listens to, as when a
    // thread has ended but its entry is still registered.
    rx = {};
    // The entry takes the device name before the vendor, the reverse of FakeDevice's constructor.
    talv::server::device_manager::registry_insert_entry(
        *m_state.registry, {tx, "gone", "v", "APP", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(false), 0,
                            DeviceState::Ready});
    EXPECT_EQ(outcome(dispatch("get_pin_info", on("gone"))), "DEVICE_NOT_FOUND 设备线程已退出");

    // An empty optional makes FakeDevice drop the command without a reply. The error code is the
    // same as for the ended thread, so the message is what tells the two apart.
    FakeDevice silent(*m_state.registry, "v", "silent", DeviceState::Ready, "APP", std::nullopt,
                      [](const DeviceCommand&) { return std::optional<WsResponse>(); });
    EXPECT_EQ(outcome(dispatch("get_pin_info", on("silent"))), "DEVICE_NOT_FOUND 设备线程无响应");
}

TEST_F(DevicePath, RepliesMoveTheConnectionsNamesOkOrNot) {
    // The device thread reads this through a reference, so it is assigned between dispatches, when
    // no command is in flight. It is declared before the device so that it outlives the thread,
    // which the device's destructor joins.
    std::optional<WsResponse> next;
    FakeDevice ready(*m_state.registry, "v", "ready", DeviceState::Ready, "APP", std::nullopt,
                     [&](const DeviceCommand&) { return next; });
    next = protocol::make_success_response_with_update("7", "open_application", json::object(),
                                                         ContextUpdate{NameUpdate::set("A2"), NameUpdate::clear()});
    m_context.container_name = "old";
    dispatch("open_application", on("ready", {{"app_name", "A2"}}));
    EXPECT_EQ(m_context.app_name, "A2");
    EXPECT_EQ(m_context.container_name, std::nullopt);

    next = protocol::make_error_response("7", "open_container", protocol::error_detail("CONTAINER_NOT_FOUND", "容器 c 不存在"));
    // An error reply can carry an update too: keep() leaves "A2" from the step before, and
    // set("c") fills the container name that clear() had emptied.
    next->context_update = ContextUpdate{NameUpdate::keep(), NameUpdate::set("c")};
    dispatch("open_container", on("ready", {{"container_name", "c"}}));
    EXPECT_EQ(m_context.app_name, "A2");
    EXPECT_EQ(m_context.container_name, "c");
}

TEST_F(DevicePath, PinGateIsPerConnectionAndFollowsThePinOperations) {
    // The thread answers every PIN operation as told by `pin_ok`, everything else ok.
    std::atomic<bool> pin_ok{true};
    FakeDevice ready(*m_state.registry, "v", "ready", DeviceState::Ready, "APP", std::nullopt, [&](const DeviceCommand& command) {
        // Matches verify_pin, change_pin and unblock_pin, but not sign, so a refusal seen by
        // `sign` below comes from the gate and not from this thread.
        if (command.op.ends_with("_pin") && !pin_ok) {
            return std::optional(protocol::make_error_response(command.id, command.op, protocol::error_detail("PIN_INCORRECT", "PIN 不正确")));
        }
        return std::optional(protocol::make_success_response(command.id, command.op, json::object()));
    });
    const auto sign = [&](talv::server::ConnectionContext& context) { return outcome(dispatch_on(context, "sign", on("ready"))); };
    const std::string kGate = "PIN_NOT_VERIFIED PIN 未验证";
    talv::server::ConnectionContext other;

    pin_ok = false;
    dispatch("verify_pin", on("ready", {{"pin", "1"}}));
    EXPECT_EQ(sign(m_context), kGate);  // a refused PIN opens nothing
    pin_ok = true;
    dispatch("verify_pin", on("ready", {{"pin", "1"}, {"pin_type", "admin"}}));
    EXPECT_EQ(sign(m_context), "ok");
    EXPECT_TRUE(ready.seen().back().pin_verified_flag);
    EXPECT_EQ(sign(other), kGate);  // verifications belong to their connection

    // Changing the admin PIN leaves the verification in place; the successful user change further
    // down removes it.
    dispatch("change_pin", on("ready", {{"pin_type", "admin"}}));
    EXPECT_EQ(sign(m_context), "ok");
    pin_ok = false;
    dispatch("change_pin", on("ready", {{"pin_type", "user"}}));
    EXPECT_EQ(sign(m_context), "ok");  // only a change that succeeded forgets
    pin_ok = true;
    dispatch("change_pin", on("ready", {{"pin_type", "user"}}));
    EXPECT_EQ(sign(m_context), kGate);

    dispatch("verify_pin", on("ready"));
    // Unlike change_pin, a successful unblock forgets the verification even with pin_type "admin".
    dispatch("unblock_pin", on("ready", {{"pin_type", "admin"}}));
    EXPECT_EQ(sign(m_context), kGate);

    // The effective application: the connection's own once it opened one, the entry's before.
    dispatch("verify_pin", on("ready"));
    // The verification just made was for the entry's "APP". Moving the connection to "A2" closes
    // the gate until a PIN is verified under that name.
    m_context.app_name = "A2";
    EXPECT_EQ(sign(m_context), kGate);
    dispatch("verify_pin", on("ready"));
    EXPECT_EQ(sign(m_context), "ok");
    // Two records: the one for "APP" stays beside the new one for "A2".
    ASSERT_EQ(m_context.pin_verified.size(), 2u);
    EXPECT_EQ(m_context.pin_verified.begin()->app_name, "A2");
}

// Creation order decides the listing, since each constructor inserts its entry. Names and vendors
// are mixed so that sorting by either would give another order than three, two, one. The request
// names no vendor or device and is still answered.
TEST_F(DevicePath, ConnectedDevicesNewestFirst) {
    FakeDevice first(*m_state.registry, "v", "one", DeviceState::Ready);
    FakeDevice second(*m_state.registry, "w", "two", DeviceState::Connecting, std::nullopt);
    FakeDevice third(*m_state.registry, "v", "three", DeviceState::Failed, std::nullopt, "boom");
    EXPECT_EQ(text(dispatch("get_connected_devices", {{"ignored", 1}})),
              R"({"id":"7","op":"get_connected_devices","ok":true,"data":{"devices":[)"
              R"({"app_name":null,"container_name":null,"device_name":"three","error":"boom","state":"failed","vendor":"v"},)"
              R"({"app_name":null,"container_name":null,"device_name":"two","error":null,"state":"connecting","vendor":"w"},)"
              R"({"app_name":"APP","container_name":null,"device_name":"one","error":null,"state":"ready","vendor":"v"}]}})");
}

}  // namespace
