/*
 * Checks how a UkeyError becomes the code, message and optional details of a protocol error, and
 * how a refused parameter becomes a reply. The mapping tests pass an error through map_ukey_error,
 * flatten the result to JSON text with one helper and compare whole strings, so an extra or absent
 * key fails as surely as a wrong value. A log capture runs beside them because logging is part of
 * the contract: errors in the table leave the log empty, while the fallback leaves a warning.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <testing/log_capture.hpp>

#include "protocol/error_mapping.hpp"
#include "protocol/serialize.hpp"

namespace {

using nlohmann::json;
using talv::server::protocol::map_ukey_error;
using vekta::UkeyError;
using vekta::UkeyErrorKind;

// The default nlohmann object sorts its keys, so the expected texts read code, details, message
// whatever the order of insertion.
std::string written(const talv::server::protocol::WsErrorDetail& detail) {
    json value{{"code", detail.code}, {"message", detail.message}};
    // Unset details leave the key out altogether instead of writing null.
    if (detail.details) value["details"] = *detail.details;
    return value.dump();
}

TEST(MapUkeyError, TheTable) {
    struct Case {
        UkeyError error;
        std::string expected;
    };
    // The message comes from the library's own lookup, so rewording it there does not break the
    // table. The hex form is fixed here: lower case and padded to eight digits, so 1 must give
    // 0x00000001.
    const std::string wrong_pin_text(vekta::skf_error_message(0x0A000024));
    const Case kCases[] = {
        {UkeyError::skf(0x0A000024),
         json{{"code", "0x0a000024"}, {"message", wrong_pin_text}, {"details", {{"skf_code", "0x0a000024"}}}}.dump()},
        {UkeyError::skf(1), json{{"code", "0x00000001"}, {"message", std::string(vekta::skf_error_message(1))},
                                 {"details", {{"skf_code", "0x00000001"}}}}.dump()},
        {UkeyError::skf(0xFFFFFFFF), json{{"code", "0xffffffff"}, {"message", std::string(vekta::skf_error_message(0xFFFFFFFF))},
                                          {"details", {{"skf_code", "0xffffffff"}}}}.dump()},
        {UkeyError::pin_incorrect(3), R"({"code":"PIN_INCORRECT","details":{"remaining_retries":3},"message":"PIN 不正确"})"},
        {UkeyError::pin_incorrect(0), R"({"code":"PIN_INCORRECT","details":{"remaining_retries":0},"message":"PIN 不正确"})"},
        {UkeyError::of(UkeyErrorKind::PinLocked), R"({"code":"PIN_LOCKED","details":{"remaining_retries":0},"message":"PIN 已锁定"})"},
        {UkeyError::invalid_parameter("x"), R"({"code":"INVALID_PARAMETER","message":"无效参数: x"})"},
        {UkeyError::vendor_not_found("v"), R"({"code":"VENDOR_NOT_FOUND","message":"厂商未找到: v"})"},
        {UkeyError::with_text(UkeyErrorKind::DeviceNotConnected, "d"), R"({"code":"DEVICE_NOT_CONNECTED","message":"设备未连接: d"})"},
        {UkeyError::with_text(UkeyErrorKind::ApplicationNotOpen, "a"), R"({"code":"APPLICATION_NOT_OPEN","message":"应用未打开: a"})"},
        {UkeyError::operation_not_supported("o"), R"({"code":"OPERATION_NOT_SUPPORTED","message":"不支持的操作: o"})"},
    };
    talv::testing::LogCapture log;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(written(map_ukey_error(c.error)), c.expected);
    }
    EXPECT_TRUE(log.lines().empty());  // mapped variants are not logged
}

TEST(MapUkeyError, OtherVariantsAreInternalWithOneWarning) {
    for (const auto& error : {UkeyError::of(UkeyErrorKind::Timeout), UkeyError::with_text(UkeyErrorKind::LockPoisoned, "registry")}) {
        // A fresh capture for each error makes the one-element comparison below prove one warning
        // per error, not a total over both.
        talv::testing::LogCapture log;
        EXPECT_EQ(written(map_ukey_error(error)), R"({"code":"INTERNAL_ERROR","message":"内部错误"})");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"vekta_server::protocol::error_mapping warning 未映射的 UkeyError: " +
                                                        error.display()});
    }
}

TEST(RespondInvalidParameter, BuildsTheErrorReply) {
    const auto reply = talv::server::protocol::respond_invalid_parameter("9", "verify", "alg 必须为 ecc 或 rsa");
    EXPECT_EQ(talv::server::protocol::serialize_ws_response(reply).value(),
              R"({"id":"9","op":"verify","ok":false,"error":{"code":"INVALID_PARAMETER","message":"alg 必须为 ecc 或 rsa"}})");
}

}  // namespace
