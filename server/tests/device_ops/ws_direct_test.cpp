/*
 * Checks requests that the dispatcher answers without a device, and the line it logs for each
 * request. Masking is tested first as a plain function and then through the log, where a temporary
 * pipeline writes into a string. Shutdown is followed through the fixture's watch channel, which
 * shows whether the stop signal was really given.
 */
#include <gtest/gtest.h>

#include <logging/log.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "dispatch_fixture.hpp"

namespace {

using nlohmann::json;
using talv::server::device_ops::dispatch_request;
using talv::server::device_ops::mask_pin_params;

TEST(MaskPinParams, HidesTopLevelPinsOnly) {
    struct Case {
        std::string_view name;
        json params, masked;
    };
    // The key decides, not the value's type, so a numeric PIN is masked too. Masking stops at the
    // top level of an object: nested PINs, arrays and null come back unchanged.
    const Case kCases[] = {
        {"every pin key", {{"pin", "1234"}, {"old_pin", "1"}, {"new_pin", "2"}, {"admin_pin", "3"}, {"new_user_pin", "4"}, {"pin_type", "user"}},
         {{"pin", "***"}, {"old_pin", "***"}, {"new_pin", "***"}, {"admin_pin", "***"}, {"new_user_pin", "***"}, {"pin_type", "user"}}},
        {"non-text pin", {{"pin", 1234}}, {{"pin", "***"}}},
        {"nested stays", {{"inner", {{"pin", "1"}}}, {"list", json::array({json{{"pin", "2"}}})}},
         {{"inner", {{"pin", "1"}}}, {"list", json::array({json{{"pin", "2"}}})}}},
        {"absent keys not added", json::object(), json::object()},
        {"not an object", json::array({"pin"}), json::array({"pin"})},
        {"null", nullptr, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(mask_pin_params(c.params), c.masked);
    }
}

class Dispatch : public ::testing::Test, public talv::server::test::DispatchFixture {};

TEST_F(Dispatch, ShutdownNeedsTheValueTrue) {
    // Only the boolean true confirms; the text "true" and the number 1 are refused like false and
    // null.
    for (const json& confirm : {json("true"), json(false), json(1), json(nullptr)}) {
        EXPECT_EQ(text(dispatch("shutdown", {{"confirm", confirm}})),
                  R"({"id":"7","op":"shutdown","ok":false,"error":{"code":"INVALID_PARAMETER","message":"关闭服务需要 confirm=true 确认"}})");
    }
    EXPECT_NE(text(dispatch("shutdown")).find("INVALID_PARAMETER"), std::string::npos);
    // Checked before the confirmed request, to show that the refusals above gave no stop signal.
    EXPECT_FALSE(m_watch.second.has_changed());
    EXPECT_EQ(text(dispatch("shutdown", {{"confirm", true}})), R"({"id":"7","op":"shutdown","ok":true,"data":{"shutting_down":true}})");
    EXPECT_TRUE(m_watch.second.borrow_and_update());
}

TEST_F(Dispatch, DisconnectIsAlwaysRefused) {
    // No such device exists here, yet the answer is the general refusal and not a device-not-found
    // error.
    EXPECT_EQ(text(dispatch("disconnect_device", {{"vendor", "v"}, {"device_name", "d"}})),
              R"({"id":"7","op":"disconnect_device","ok":false,"error":{"code":"PROTO_INVALID_OP","message":"设备会话由设备管理线程对账管理，不支持主动 disconnect"}})");
}

TEST_F(Dispatch, RequestLogShowsMaskedPins) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Level and message alone, without a time, make the output comparable as one exact string.
    sink->set_pattern("%l %v");
    talv::logging::install_pipeline({sink}, talv::logging::LevelFilter(spdlog::level::debug));
    dispatch("verify_pin", {{"vendor", "v"}, {"pin", "123456"}, {"pin_type", "user"}});
    // Takes the sink out of use before the string is read and before the local stream it writes to
    // goes away.
    talv::logging::reset_pipeline();
    EXPECT_EQ(out.str(), "debug 收到 op 请求 id=7 op=verify_pin params={\"pin\":\"***\",\"pin_type\":\"user\",\"vendor\":\"v\"}\n");
}

// A client can send texts of any length: the request line carries each up to its bound.
TEST_F(Dispatch, RequestLogBoundsOutsideTexts) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    talv::logging::install_pipeline({sink}, talv::logging::LevelFilter(spdlog::level::debug));
    // 300 bytes is over the 256-byte bound, so the log keeps 256 and states the full length.
    const std::string op(300, 'o');
    const std::string device(1u << 20, 'd');
    dispatch(op, {{"device_name", device}});
    talv::logging::reset_pipeline();
    // The opening {"device_name":" takes 16 of the 256 bytes, which leaves 240 for the device
    // name.
    const std::string params = "{\"device_name\":\"" + std::string(256 - 16, 'd');
    // The stated size is that of the whole JSON text: the 1048576 bytes of the name plus 16 before
    // it and 2 after it, 1048594 in total.
    EXPECT_EQ(out.str(), "debug 收到 op 请求 id=7 op=" + std::string(256, 'o') + "…(共 300 字节) params=" + params + "…(共 " +
                             std::to_string(device.size() + 18) + " 字节)\n");
}

}  // namespace
