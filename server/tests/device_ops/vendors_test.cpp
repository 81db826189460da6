/*
 * Checks the requests that work across vendors: listing them, enumerating their devices and asking
 * for a device to be connected. Two software tokens are registered as drives, and no device
 * manager runs. Tests that need one read its inbox themselves, so they can see whether
 * connect_device sent a message and can answer it by putting a FakeDevice into the registry.
 */
#include <gtest/gtest.h>

#include <testing/log_capture.hpp>
#include <testing/skf_token.hpp>

#include "dispatch_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using talv::server::device_manager::DeviceState;
using talv::server::test::FakeDevice;
using talv::testing::SkfToken;

// Key B is known to the token but marked as not present, which is what separates the two kinds of
// enumeration and gives connect_device an absent device to refuse.
const json kTwoDevices = {{"devices", json::array({{{"name", "Key A"}}, {{"name", "Key B"}, {"present", false}}})}};

class Vendors : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    // The tokens are members and so are already loaded when this body registers their drives.
    Vendors() {
        for (auto* token : {&m_first, &m_second}) {
            EXPECT_TRUE(m_state.drive_manager->register_drive(token->vendor(), token->drive));
        }
    }
    // The vendors in the registry's own order.
    std::vector<std::string> vendors() const { return m_state.drive_manager->list_vendors(); }

    SkfToken m_first{{.vendor = "excelsecu", .state = kTwoDevices}};
    SkfToken m_second{{.vendor = "longmai", .state = json{{"devices", json::array({{{"name", "Key C"}}})}}}};
};

TEST_F(Vendors, ListedInTheRegistrysOrder) {
    // The expected list is read from the registry because the tests do not assume which vendor
    // comes first.
    const json data{{"vendors", vendors()}};
    EXPECT_EQ(text(dispatch("get_vendors", {{"ignored", true}})), R"({"id":"7","op":"get_vendors","ok":true,"data":)" + data.dump() + "}");
}

TEST_F(Vendors, EnumerationPresentOnlyUnlessFalse) {
    const auto devices_of = [&](const json& params) {
        auto response = dispatch("enumerate_devices", params);
        EXPECT_TRUE(response.ok) << text(response);
        std::vector<std::string> names;
        for (const auto& device : (*response.data)["devices"]) {
            names.push_back(device["vendor"].get<std::string>() + "/" + device["device_name"].get<std::string>());
        }
        // Sorting makes the comparison independent of the registry's vendor order, which is
        // checked separately below.
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> present{"excelsecu/Key A", "longmai/Key C"};
    EXPECT_EQ(devices_of(nullptr), present);
    // Absent devices are listed for the JSON value false alone. The text "false", the number 0 and
    // missing parameters all keep the default of present devices.
    EXPECT_EQ(devices_of({{"present", "false"}}), present);
    EXPECT_EQ(devices_of({{"present", 0}}), present);
    EXPECT_EQ(devices_of({{"present", false}}), (std::vector<std::string>{"excelsecu/Key A", "excelsecu/Key B", "longmai/Key C"}));

    // Members in key order, the vendors' lists after one another in the registry's order.
    auto response = dispatch("enumerate_devices");
    json expected = json::array();
    for (const auto& vendor : vendors()) {
        expected.push_back({{"device_name", vendor == "excelsecu" ? "Key A" : "Key C"}, {"vendor", vendor}});
    }
    const json data{{"devices", expected}};
    EXPECT_EQ(text(response), R"({"id":"7","op":"enumerate_devices","ok":true,"data":)" + data.dump() + "}");
}

TEST_F(Vendors, OneFailingVendorIsLoggedAndSkipped) {
    talv::testing::LogCapture log;
    m_first.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", "0x0A000001"}, {"count", -1}});
    auto response = dispatch("enumerate_devices");
    // The reply is still a success and holds the other vendor's device. The failure shows in the
    // log and not in the answer.
    EXPECT_EQ(text(response), R"({"id":"7","op":"enumerate_devices","ok":true,"data":{"devices":[{"device_name":"Key C","vendor":"longmai"}]}})");
    EXPECT_EQ(log.count("warning [excelsecu] 枚举设备失败: SKF error: code=0x0a000001"), 1u) << ::testing::PrintToString(log.lines());
}

TEST_F(Vendors, ConnectRefusals) {
    // With its enumeration failing, the second token cannot confirm Key C, so the last case
    // expects DEVICE_NOT_FOUND although the device is there.
    m_second.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", "0x0A000001"}, {"count", -1}});
    struct Case {
        json params;
        std::string expected;
    };
    // The vendor is checked before the device name, and an empty text counts as missing. Names
    // match by exact case, so key a is not Key A, and Key B is refused because it is not present.
    const Case kCases[] = {
        {nullptr, "PROTO_MISSING_PARAM 缺少参数: vendor"},
        {{{"vendor", ""}, {"device_name", "Key A"}}, "PROTO_MISSING_PARAM 缺少参数: vendor"},
        {{{"vendor", "excelsecu"}}, "PROTO_MISSING_PARAM 缺少参数: device_name"},
        {{{"vendor", "nobody"}, {"device_name", "Key A"}}, "VENDOR_NOT_FOUND 未加载厂商: nobody"},
        {{{"vendor", "excelsecu"}, {"device_name", "Key B"}}, "DEVICE_NOT_FOUND 厂商 excelsecu 未找到设备: Key B"},
        {{{"vendor", "excelsecu"}, {"device_name", "key a"}}, "DEVICE_NOT_FOUND 厂商 excelsecu 未找到设备: key a"},
        {{{"vendor", "longmai"}, {"device_name", "Key C"}}, "DEVICE_NOT_FOUND 厂商 longmai 未找到设备: Key C"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(outcome(dispatch("connect_device", c.params)), c.expected);
    }
    // None of the refusals may reach the device manager, so its inbox must still be empty.
    EXPECT_FALSE(m_inbox.second.try_recv().has_value());
}

TEST_F(Vendors, ConnectToASessionThatExistsSendsNothing) {
    // A session that is still connecting counts as existing, just like a ready one, so neither
    // leads to a message to the manager.
    for (auto state : {DeviceState::Ready, DeviceState::Connecting}) {
        FakeDevice device(*m_state.registry, "excelsecu", "Key A", state);
        EXPECT_EQ(text(dispatch("connect_device", {{"vendor", "excelsecu"}, {"device_name", "Key A"}})),
                  R"({"id":"7","op":"connect_device","ok":true,"data":{"device_name":"Key A"}})");
    }
    EXPECT_FALSE(m_inbox.second.try_recv().has_value());
}

TEST_F(Vendors, ConnectAsksTheManagerAndWaitsForTheSession) {
    // A failed session counts as none: the manager is asked, and its new entry answers.
    FakeDevice failed(*m_state.registry, "excelsecu", "Key A", DeviceState::Failed, std::nullopt, "boom");
    // Declared outside the thread so that the registry entry outlives the lambda and is still
    // there when the waiting request looks for it.
    std::optional<FakeDevice> started;
    // Plays the device manager on a second thread, because dispatch blocks until the session
    // appears. The five-second limit turns a missing message into a test failure instead of a
    // hang.
    std::thread manager([&] {
        auto message = m_inbox.second.recv_for(5s);
        ASSERT_EQ(message.status, talv::async::RecvStatus::Value);
        const auto& delta = std::get<talv::server::device_manager::DeltaMessage>(*message.value);
        EXPECT_EQ(delta.vendor, "excelsecu");
        EXPECT_EQ(delta.device_name, "Key A");
        EXPECT_TRUE(delta.present);
        // An entry in state Connecting is enough for the request to succeed; it does not wait for
        // Ready.
        started.emplace(*m_state.registry, delta.vendor, delta.device_name, DeviceState::Connecting);
    });
    const auto answer = dispatch("connect_device", {{"vendor", "excelsecu"}, {"device_name", "Key A"}});
    manager.join();
    EXPECT_EQ(text(answer), R"({"id":"7","op":"connect_device","ok":true,"data":{"device_name":"Key A"}})");
}

TEST_F(Vendors, ConnectGivesUpAfterHalfASecondAndWithoutAManager) {
    const auto start = std::chrono::steady_clock::now();
    // Nobody reads the inbox here, so the message is queued, no session appears and the request
    // ends after its 500 ms wait.
    EXPECT_EQ(outcome(dispatch("connect_device", {{"vendor", "longmai"}, {"device_name", "Key C"}})),
              "DEVICE_SPAWN_TIMEOUT 设备 Key C 对账已触发，spawn 未在 500ms 内完成，请监听 device_inserted 事件");
    // Just the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // The timeout reply does not withdraw the request: the message is still queued for a manager
    // to handle later.
    EXPECT_TRUE(std::holds_alternative<talv::server::device_manager::DeltaMessage>(*m_inbox.second.try_recv()));

    // Replacing the receiver closes the channel, so the next send fails and is reported as an
    // unavailable manager, not as a timeout.
    m_inbox.second = {};
    EXPECT_EQ(outcome(dispatch("connect_device", {{"vendor", "longmai"}, {"device_name", "Key C"}})),
              "DEVICE_MANAGER_UNAVAILABLE 设备管理线程已退出: sending on a closed channel");
}

}  // namespace
