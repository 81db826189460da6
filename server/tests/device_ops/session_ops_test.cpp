/*
 * Sends application, container, PIN and device-information requests through the dispatcher to a
 * software token on its own device thread, then checks the reply, the names kept in the
 * connection's context and the exact SKF calls made. The fixture's set-up already opens APP and
 * one of its containers, so a request may work without an earlier open. Reading the call log also
 * clears it, so a bare calls() marks the point from which the next expectation counts. Two tests
 * skip the dispatcher and build the handler's inputs by hand, to reach states that requests do not
 * easily produce.
 */
#include <gtest/gtest.h>

#include <codec/hex.hpp>
#include <testing/log_capture.hpp>

#include "device_ops/container_guard.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/pin.hpp"
#include "token_device.hpp"
#include "vekta/skf/container.hpp"

namespace {

using namespace talv::server;
using talv::server::test::Json;
using talv::server::test::TokenDevice;
using device_thread::OpInputs;
using protocol::WsResponse;
using Calls = std::vector<std::string>;

// The tests depend on these values: three user retries give the countdown 2, 1, 0, and
// default_flag 1 on the administrator PIN is what get_pin_info reports as is_default. APP2 names
// no PIN, and the tests verify it with 12345678.
const Json kKeyA = {
    {"name", "Key A"},
    {"applications", Json::array({
         {{"name", "APP"},
          {"admin", {{"pin", "12345678"}, {"default_flag", 1}}},
          {"user", {{"pin", "111111"}, {"max_retries", 3}}},
          {"containers", Json::array({{{"name", "signer"}}, {{"name", "box"}}})},
          {"files", Json::array({{{"name", "hello"}, {"data", "aGVsbG8="}}})}},
         {{"name", "APP2"}, {"containers", Json::array({{{"name", "inner"}}})}},
     })},
};

// A container-bound operation as the key and crypto operations build them: the guard sequence,
// then one library call through the container's handle.
WsResponse probe_container(OpInputs& in) {
    // The guard yields either the container handle or a finished error reply, which goes back
    // unchanged. The library is not touched until the guard has passed.
    auto container = device_ops::guard_container(in, device_ops::PinGate::Gated);
    if (!container) return std::move(container.error());
    auto type = vekta::get_container_type(*in.drive->skf_container, *container);
    // A failure here comes from the library, not from the guard, so the reply carries the SKF
    // code. The deleted-container test relies on this to tell the two apart.
    if (!type) return device_ops::library_error(in.command.id, in.command.op, std::move(type.error()));
    return protocol::make_success_response(in.command.id, in.command.op, Json{{"type", static_cast<int>(*type)}});
}

// The probe is registered under the op name sign, so an ordinary sign request runs the guard
// sequence and then a harmless type query.
device_thread::OperationTable table_with_probe() {
    auto table = TokenDevice::session_table();
    table.add("sign", {probe_container});
    return table;
}

class SessionOps : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    // The device's vendor and name are merged into the parameters here, so a test passes just the
    // fields it is about. The tests read the effect on the connection from m_context; ask_on does
    // the same for a second connection.
    WsResponse ask(std::string op, Json extra = Json::object()) { return dispatch(std::move(op), m_key_a.on(std::move(extra))); }
    WsResponse ask_on(ConnectionContext& context, std::string op, Json extra = Json::object()) {
        return dispatch_on(context, std::move(op), m_key_a.on(std::move(extra)));
    }

    // This member is built after the fixture base that owns m_state and destroyed before it. The
    // order matters: the device thread uses m_state, and the TokenDevice destructor joins that
    // thread while the state still exists.
    TokenDevice m_key_a{m_state, Json{{"devices", Json::array({kKeyA})}}, "Key A", table_with_probe()};
};

TEST_F(SessionOps, ApplicationsAndTheirCachedOpens) {
    EXPECT_EQ(text(ask("enumerate_applications")),
              R"({"id":"7","op":"enumerate_applications","ok":true,"data":{"applications":["APP","APP2"]}})");
    // Drops the calls made by the set-up and by the enumeration above, so the next check sees
    // open_application alone.
    m_key_a.calls();
    // The set-up opened APP: taken as it is, the connection moved to it, its container cleared.
    m_context.container_name = "signer";
    EXPECT_EQ(outcome(ask("open_application", {{"app_name", "APP"}})), "ok");
    EXPECT_EQ(m_key_a.calls(), Calls{});
    EXPECT_EQ(m_context.app_name, "APP");
    EXPECT_EQ(m_context.container_name, std::nullopt);

    EXPECT_EQ(outcome(ask("open_application", {{"app_name", "APP2"}})), "ok");
    // Opening by name first lists the applications, with SKF_EnumApplication called once for the
    // size and once for the names, and opens the application only if the name is in the list.
    EXPECT_EQ(m_key_a.calls(), (Calls{"SKF_EnumApplication", "SKF_EnumApplication", "SKF_OpenApplication"}));
    ConnectionContext other;
    // Opened handles belong to the device session, not to the connection. A second connection
    // opening APP2 therefore finds the handle there and causes no library call, and the same holds
    // for the container below.
    EXPECT_EQ(outcome(ask_on(other, "open_application", {{"app_name", "APP2"}})), "ok");
    EXPECT_EQ(m_key_a.calls(), Calls{});
    EXPECT_EQ(outcome(ask("open_container", {{"container_name", "inner"}})), "ok");
    EXPECT_EQ(m_key_a.calls(), Calls{"SKF_OpenContainer"});
    EXPECT_EQ(outcome(ask_on(other, "open_container", {{"container_name", "inner"}})), "ok");
    EXPECT_EQ(m_key_a.calls(), Calls{});
    // Each connection keeps its own names.
    EXPECT_EQ(outcome(ask_on(other, "open_application", {{"app_name", "APP"}})), "ok");
    EXPECT_EQ(other.app_name, "APP");
    EXPECT_EQ(other.container_name, std::nullopt);
    EXPECT_EQ(m_context.app_name, "APP2");
    EXPECT_EQ(m_context.container_name, "inner");

    struct Case {
        std::string op;
        Json params;
        std::string expected;
    };
    // A value of the wrong type, such as the number 5, is answered like a missing one. An unknown
    // application is refused from the enumerated list, while an unknown container goes to the
    // library and returns with its code.
    const Case kCases[] = {
        {"open_application", {{"app_name", ""}}, "PROTO_MISSING_PARAM 缺少参数: app_name"},
        {"open_application", {{"app_name", 5}}, "PROTO_MISSING_PARAM 缺少参数: app_name"},
        {"open_application", {{"app_name", "NONE"}}, "APPLICATION_NOT_FOUND 应用 NONE 不存在"},
        {"close_application", {}, "OPERATION_NOT_SUPPORTED close 由设备拔出 cleanup 统一处理"},
        {"close_container", {}, "OPERATION_NOT_SUPPORTED close 由设备拔出 cleanup 统一处理"},
        {"create_application", {}, "OPERATION_NOT_SUPPORTED create_application 暂未实装"},
        {"open_container", {}, "PROTO_MISSING_PARAM 缺少参数: container_name"},
        {"open_container", {{"container_name", "absent"}}, "0x0a000001 " + std::string(vekta::skf_error_message(0x0A000001))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        EXPECT_EQ(outcome(ask(c.op, c.params)), c.expected);
    }
    // Of the eight cases, NONE accounts for the two enumeration calls and absent for the
    // SKF_OpenContainer. The other six are answered without the library.
    EXPECT_EQ(m_key_a.calls(), (Calls{"SKF_EnumApplication", "SKF_EnumApplication", "SKF_OpenContainer"}));  // no open of NONE
    EXPECT_EQ(m_context.container_name, "inner");                                     // failures move nothing
    EXPECT_EQ(text(ask("enumerate_containers")), R"({"id":"7","op":"enumerate_containers","ok":true,"data":{"containers":["inner"]}})");
}

TEST_F(SessionOps, ContainerGuardOrder) {
    // Not verified: the dispatcher's gate, then (past it) the handler's own, before anything else.
    EXPECT_EQ(outcome(ask("sign")), "PIN_NOT_VERIFIED PIN 未验证");
    ASSERT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}})), "ok");
    EXPECT_EQ(text(ask("sign")), R"({"id":"7","op":"sign","ok":true,"data":{"type":0}})");  // the session's container

    // Setting the name directly gives a connection whose container was never opened in the
    // session, a state open_container would not leave behind. The guard must then name the missing
    // container and not fall back to the session's own.
    m_context.container_name = "ghost";
    EXPECT_EQ(outcome(ask("sign")), "CONTAINER_NOT_OPEN 容器 ghost 在应用 APP 下未打开");
    // Moving to APP2 clears the name ghost. The fallback to the container opened at set-up holds
    // for APP alone, so sign now asks for open_container.
    ASSERT_EQ(outcome(ask("open_application", {{"app_name", "APP2"}})), "ok");
    ASSERT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "12345678"}})), "ok");
    EXPECT_EQ(outcome(ask("sign")), "CONTAINER_NOT_OPEN 请先调 open_container");  // not the session's container

    // A session without a container: the application's own refusal.
    TokenDevice bare(m_state, Json{{"devices", Json::array({{{"name", "Key B"}, {"applications", Json::array({{{"name", "BARE"}}})}}})}},
                     "Key B", table_with_probe());
    // A fresh context has no application or container name, so the request falls back to what the
    // set-up of this second device opened, which is BARE with no container.
    ConnectionContext context;
    ASSERT_EQ(outcome(dispatch_on(context, "verify_pin", bare.on({{"pin_type", "user"}, {"pin", "12345678"}}))), "ok");
    EXPECT_EQ(text(dispatch_on(context, "sign", bare.on())),
              R"({"id":"7","op":"sign","ok":false,"error":{"code":"CONTAINER_NOT_FOUND","message":"应用 BARE 无容器，请先调用 create_container 创建容器","details":{"app_name":"BARE"}}})");
}

TEST_F(SessionOps, GuardSequenceTakesThePinFlagFirst) {
    device_thread::DeviceSession session;
    // The value 7 is just a marker to recognise in the result. It never reaches the library,
    // because guard_container looks the handle up by application and container name and returns
    // it.
    session.opened_containers.emplace(device_thread::ContainerKey{"APP", "c"}, reinterpret_cast<HCONTAINER>(7));
    struct Case {
        device_thread::ContainerTarget target;
        bool pin_flag;
        device_ops::PinGate gate;
        std::string expected;
    };
    using Target = device_thread::ContainerTarget;
    // The first two rows differ in the gate alone. With the same missing container, Gated reports
    // the PIN and Open reports the container, which shows that the PIN flag is tested before the
    // target.
    const Case kCases[] = {
        {Target::missing(), false, device_ops::PinGate::Gated, "PIN_NOT_VERIFIED PIN 未验证"},
        {Target::missing(), false, device_ops::PinGate::Open, "CONTAINER_NOT_FOUND 应用 APP 无容器，请先调用 create_container 创建容器"},
        {Target::not_chosen(), true, device_ops::PinGate::Gated, "CONTAINER_NOT_OPEN 请先调 open_container"},
        {Target::named("d"), true, device_ops::PinGate::Gated, "CONTAINER_NOT_OPEN 容器 d 在应用 APP 下未打开"},
        {Target::named("c"), true, device_ops::PinGate::Gated, "ok"},
        {Target::named("c"), false, device_ops::PinGate::Open, "ok"},
    };
    for (const auto& c : kCases) {
        auto sent = talv::server::test::make_command("sign");
        sent.command.pin_verified_flag = c.pin_flag;
        const std::string app = "APP";
        OpInputs in{m_key_a.token().drive, session, sent.command, app, c.target};
        const auto guarded = device_ops::guard_container(in, c.gate);
        EXPECT_EQ(guarded ? std::string("ok") : outcome(guarded.error()), c.expected) << c.expected;
        if (guarded) {
            // The guard must return the handle stored under APP and c, not merely succeed.
            EXPECT_EQ(*guarded, reinterpret_cast<HCONTAINER>(7));
        }
    }
}

TEST_F(SessionOps, CreateAndDeleteContainers) {
    EXPECT_EQ(outcome(ask("create_container", {{"container_name", "new"}})), "PIN_NOT_VERIFIED PIN 未验证");
    ASSERT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}})), "ok");
    m_key_a.calls();
    EXPECT_EQ(outcome(ask("create_container", {{"container_name", "new"}})), "ok");
    // The handle of the new container is closed at once; nothing became current.
    EXPECT_EQ(m_key_a.calls(), (Calls{"SKF_CreateContainer", "SKF_CloseContainer"}));
    EXPECT_EQ(m_context.container_name, std::nullopt);
    // Creating a container does not select it, so sign still runs on the one opened at set-up.
    EXPECT_EQ(text(ask("sign")), R"({"id":"7","op":"sign","ok":true,"data":{"type":0}})");
    EXPECT_EQ(outcome(ask("create_container", {{"container_name", ""}})), "PROTO_MISSING_PARAM 缺少参数: container_name");

    m_key_a.calls();
    // The name is looked up in the container list first, so an unknown one gets the server's own
    // CONTAINER_NOT_FOUND and not a library code.
    EXPECT_EQ(outcome(ask("delete_container", {{"container_name", "nothere"}})), "CONTAINER_NOT_FOUND 容器 nothere 不存在");
    EXPECT_EQ(m_key_a.calls(), (Calls{"SKF_EnumContainer", "SKF_EnumContainer"}));  // the list only, no delete

    // Deleting the opened container leaves its entry: the next use meets the library's code.
    ASSERT_EQ(outcome(ask("open_container", {{"container_name", "new"}})), "ok");
    EXPECT_EQ(outcome(ask("delete_container", {{"container_name", "new"}})), "ok");
    EXPECT_EQ(m_context.container_name, "new");
    // The connection still names new and the session still holds its handle, so the guard passes.
    // The error appears one step later, when the library is asked for the container's type.
    EXPECT_EQ(outcome(ask("sign")), "0x0a000005 " + std::string(vekta::skf_error_message(0x0A000005)));
    EXPECT_EQ(text(ask("enumerate_containers")),
              R"({"id":"7","op":"enumerate_containers","ok":true,"data":{"containers":["signer","box"]}})");
}

TEST_F(SessionOps, PinTypesAndEmptyPinsNeverReachTheToken) {
    // Clears the set-up calls, so the empty log expected after the loop covers the refusals alone.
    m_key_a.calls();
    struct Case {
        std::string op;
        Json params;
        std::string expected;
    };
    const std::string kBadType = "INVALID_PARAMETER pin_type 必须为 admin 或 user";
    // The type must match admin or user exactly, case included. A PIN must be non-empty text: the
    // number 111111 is refused although its digits are the right user PIN. The rows with two
    // faults fix the order of checks, for instance unblock_pin with a nonsense type complains
    // about admin_pin.
    const Case kCases[] = {
        {"verify_pin", {{"pin_type", "Admin"}, {"pin", "1"}}, kBadType},
        {"verify_pin", {{"pin_type", "USER"}, {"pin", "1"}}, kBadType},
        {"verify_pin", {{"pin_type", ""}, {"pin", "1"}}, kBadType},
        {"verify_pin", {{"pin_type", 1}, {"pin", "1"}}, kBadType},
        {"verify_pin", {{"pin", "1"}}, kBadType},
        {"verify_pin", {{"pin_type", "user"}, {"pin", ""}}, "PROTO_MISSING_PARAM pin 不能为空"},
        {"verify_pin", {{"pin_type", "user"}, {"pin", 111111}}, "PROTO_MISSING_PARAM pin 不能为空"},
        {"change_pin", {{"pin_type", "user"}}, "PROTO_MISSING_PARAM old_pin 不能为空"},
        {"change_pin", {{"pin_type", "user"}, {"old_pin", "1"}}, "PROTO_MISSING_PARAM new_pin 不能为空"},
        {"change_pin", {{"old_pin", "1"}, {"new_pin", "2"}}, kBadType},
        {"unblock_pin", {{"pin_type", "nonsense"}}, "PROTO_MISSING_PARAM admin_pin 不能为空"},
        {"unblock_pin", {{"admin_pin", "1"}}, "PROTO_MISSING_PARAM new_user_pin 不能为空"},
        {"get_pin_info", {}, kBadType},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        EXPECT_EQ(outcome(ask(c.op, c.params)), c.expected);
    }
    EXPECT_EQ(m_key_a.calls(), Calls{});
    // kKeyA gives the administrator PIN no retry limit, so the 10 is the token's own default,
    // while the user PIN's 3 comes from max_retries.
    EXPECT_EQ(text(ask("get_pin_info", {{"pin_type", "admin"}})),
              R"({"id":"7","op":"get_pin_info","ok":true,"data":{"is_default":true,"max_retry_count":10,"remain_retry_count":10}})");
    EXPECT_EQ(text(ask("get_pin_info", {{"pin_type", "user"}})),
              R"({"id":"7","op":"get_pin_info","ok":true,"data":{"is_default":false,"max_retry_count":3,"remain_retry_count":3}})");

    // An application neither the connection nor the session opened.
    m_context.app_name = "APP2";
    // The context was pointed at APP2 without an open, so the session holds no handle for it. The
    // request is refused and does not open the application on its own.
    EXPECT_EQ(outcome(ask("get_pin_info", {{"pin_type", "user"}})), "APPLICATION_NOT_OPEN 应用 APP2 未打开");
}

TEST_F(SessionOps, WrongPinsCountDownToLockedAndUnblockFrees) {
    talv::testing::LogCapture log;
    const auto wrong = [&] { return text(ask("verify_pin", {{"pin_type", "user"}, {"pin", "000000"}})); };
    // Builds the whole expected reply, so the remaining count is checked inside details as well as
    // the code and message.
    const auto incorrect = [](int left) {
        return R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"PIN_INCORRECT","message":"PIN 不正确","details":{"remaining_retries":)" +
               std::to_string(left) + "}}}";
    };
    EXPECT_EQ(wrong(), incorrect(2));
    EXPECT_EQ(wrong(), incorrect(1));
    // The third wrong PIN uses up the last try but is still reported as incorrect with 0 left.
    // PIN_LOCKED first appears on the attempt after it.
    EXPECT_EQ(wrong(), incorrect(0));
    EXPECT_EQ(wrong(), R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"PIN_LOCKED","message":"PIN 已锁定","details":{"remaining_retries":0}}})");
    // Once locked, even the right PIN is refused.
    EXPECT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}})), "PIN_LOCKED PIN 已锁定");
    for (int left : {2, 1, 0}) {
        EXPECT_EQ(log.count(fmt::format("vekta_server::device_ops::pin warning PIN incorrect op=verify_pin device_name=Key A pin_type=user "
                                        "remaining_retries={}",
                                        left)),
                  1u);
    }
    // Two lines are expected because two attempts met the lock: the fourth wrong PIN and the
    // correct one after it.
    EXPECT_EQ(log.count("vekta_server::device_ops::pin warning PIN locked op=verify_pin device_name=Key A pin_type=user remaining_retries=0"), 2u);

    // A wrong administrator PIN is logged as the user PIN's operation; the right one unblocks.
    EXPECT_EQ(outcome(ask("unblock_pin", {{"admin_pin", "87654321"}, {"new_user_pin", "222222"}})), "PIN_INCORRECT PIN 不正确");
    EXPECT_EQ(log.count("PIN incorrect op=unblock_pin device_name=Key A pin_type=user remaining_retries=9"), 1u);
    // Besides freeing the user PIN and setting it to 222222, the correct administrator PIN
    // restores the administrator's own counter, which the failed try had taken from 10 to 9.
    EXPECT_EQ(outcome(ask("unblock_pin", {{"admin_pin", "12345678"}, {"new_user_pin", "222222"}})), "ok");
    EXPECT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "222222"}})), "ok");
    EXPECT_EQ(outcome(ask("change_pin", {{"pin_type", "user"}, {"old_pin", "222222"}, {"new_pin", "333333"}})), "ok");
    EXPECT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "333333"}})), "ok");
    EXPECT_EQ(outcome(ask("change_pin", {{"pin_type", "admin"}, {"old_pin", "x"}, {"new_pin", "y"}})), "PIN_INCORRECT PIN 不正确");
    // The count is 9 again, not 8, because the successful unblock in between had reset it to 10.
    EXPECT_EQ(log.count("PIN incorrect op=change_pin device_name=Key A pin_type=admin remaining_retries=9"), 1u);
    // The capture has run since the start of the test, so this covers the change to 333333 and the
    // verification with it.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("333333"), std::string::npos) << line;
}

TEST_F(SessionOps, PinValuesAreWipedFromTheCommand) {
    device_thread::DeviceSession session;
    // The entry makes APP count as open, although its handle is null.
    session.opened_apps.emplace("APP", nullptr);
    for (const auto* op : {"verify_pin", "change_pin", "unblock_pin"}) {
        auto sent = talv::server::test::make_command(op);
        // Each command carries all five PIN fields, including those its operation does not use,
        // because the handlers are expected to blank them all. The type Admin is invalid, so
        // verify_pin and change_pin must wipe even when they refuse.
        sent.command.params = {{"pin_type", "Admin"}, {"pin", "1"}, {"old_pin", "2"}, {"new_pin", "3"}, {"admin_pin", "4"}, {"new_user_pin", "5"}};
        const std::string app = "APP";
        OpInputs in{m_key_a.token().drive, session, sent.command, app, device_thread::ContainerTarget::missing()};
        const auto table = TokenDevice::session_table();
        // The reply is ignored, since what matters is the state of the command afterwards: the PIN
        // keys stay, with empty values, and pin_type is untouched.
        table.find(op)->handler(in);
        EXPECT_EQ(sent.command.params,
                  (Json{{"pin_type", "Admin"}, {"pin", ""}, {"old_pin", ""}, {"new_pin", ""}, {"admin_pin", ""}, {"new_user_pin", ""}}))
            << op;
    }
}

// The 294 DEVINFO bytes as hex, with the given text fields.
std::string devinfo_hex(const std::string& manufacturer, const std::string& issuer, const std::string& label) {
    std::vector<std::uint8_t> raw(294, 0);
    // The bytes are number pairs that the test expects back as text: 2 and 15 become version 2.15,
    // 1 and 2 hardware version 1.2, and 3 and 4 firmware version 3.4.
    raw[0] = 2, raw[1] = 15, raw[194] = 1, raw[195] = 2, raw[196] = 3, raw[197] = 4;
    // The texts start at offsets 2, 66 and 130 and the serial number at 162, so manufacturer and
    // issuer may take up to 64 bytes and label up to 32. The rest of each field stays zero.
    std::copy(manufacturer.begin(), manufacturer.end(), raw.begin() + 2);
    std::copy(issuer.begin(), issuer.end(), raw.begin() + 66);
    std::copy(label.begin(), label.end(), raw.begin() + 130);
    raw[162] = 'S', raw[163] = 'N';
    // These are the low bytes of two little-endian numbers four bytes apart: 0x10 is a total space
    // of 16 and 0x08 a free space of 8.
    raw[214] = 0x10, raw[218] = 0x08;
    return codec::hex_encode(raw);
}

TEST_F(SessionOps, DeviceInformation) {
    // 64 characters fill the field with no terminating zero, so the reader has to stop at the
    // field's width and not run on into the issuer.
    const std::string manufacturer(64, 'M');
    Json device = kKeyA;
    device["name"] = "Key C";
    // The four issuer bytes are not valid UTF-8 and each must turn into U+FFFD, with the two
    // trailing spaces kept. The label begins with a zero byte, so it must read as empty whatever
    // follows; the explicit length 6 keeps that zero and the five letters after it.
    device["info_hex"] = devinfo_hex(manufacturer, "\xC9\xEE\xDB\xDA  ", std::string("\0label", 6));
    TokenDevice key_c(m_state, Json{{"devices", Json::array({device})}}, "Key C", TokenDevice::session_table());
    const Json info{{"firmware_version", "3.4"}, {"free_space", 8}, {"hw_version", "1.2"}, {"issuer", "\uFFFD\uFFFD\uFFFD\uFFFD  "},
                    {"label", ""}, {"manufacturer", manufacturer}, {"serial_number", "SN"}, {"total_space", 16}, {"version", "2.15"}};
    EXPECT_EQ(text(dispatch("get_device_info", key_c.on())),
              R"({"id":"7","op":"get_device_info","ok":true,"data":{"device_info":)" + info.dump() + "}}");

    // Without a device handle the table answers itself: no library call.
    device_thread::DeviceSession unconnected;
    auto sent = talv::server::test::make_command("get_device_info");
    key_c.calls();
    // Runs on the test's own thread with a session that has no device handle, so the reply is
    // waiting in the command's channel when the next line reads it.
    device_thread::run_device_op(key_c.token().drive, unconnected, std::move(sent.command), TokenDevice::session_table());
    EXPECT_EQ(outcome(talv::server::test::await_reply(sent.reply).value.value()), "DEVICE_NOT_CONNECTED 设备未连接");
    EXPECT_EQ(key_c.calls(), Calls{});
}

}  // namespace
