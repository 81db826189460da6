/*
 * Turns a device-library error into the code, message and optional details sent to a client, by
 * one switch over the error's kind. Two helpers build the shared shapes, a prefixed text and a
 * retry count, and a kind without a case falls through to one generic reply while its own text
 * goes to the log. A second entry point wraps a caller's message into a complete error reply.
 */
#include "protocol/error_mapping.hpp"

#include <fmt/format.h>

#include "logger/log.hpp"
#include "protocol/response.hpp"

namespace talv::server::protocol {
namespace {

WsErrorDetail with_text(std::string_view code, std::string_view prefix, const vekta::UkeyError& error) {
    // An error without text leaves the prefix standing alone.
    return WsErrorDetail{std::string(code), fmt::format("{}{}", prefix, error.text() ? *error.text() : std::string()), std::nullopt};
}

WsErrorDetail with_retries(std::string_view code, std::string_view message, std::uint32_t retries) {
    return WsErrorDetail{std::string(code), std::string(message), nlohmann::json{{"remaining_retries", retries}}};
}

}  // namespace

WsErrorDetail map_ukey_error(vekta::UkeyError error) {
    using Kind = vekta::UkeyErrorKind;
    switch (error.kind()) {
    case Kind::Skf: {
        const auto* skf = error.skf_code();
        // The # adds 0x and counts it in the width of ten, so code 10 becomes 0x0000000a.
        auto code = fmt::format("{:#010x}", skf->code);
        return WsErrorDetail{code, skf->message, nlohmann::json{{"skf_code", code}}};
    }
    case Kind::PinIncorrect:
        // A missing count is sent as 0, the number a locked PIN gets too.
        return with_retries("PIN_INCORRECT", "PIN 不正确", error.remaining_retries().value_or(0));
    case Kind::PinLocked:
        return with_retries("PIN_LOCKED", "PIN 已锁定", 0);
    case Kind::InvalidParameter:
        return with_text("INVALID_PARAMETER", "无效参数: ", error);
    case Kind::VendorNotFound:
        return with_text("VENDOR_NOT_FOUND", "厂商未找到: ", error);
    case Kind::DeviceNotConnected:
        return with_text("DEVICE_NOT_CONNECTED", "设备未连接: ", error);
    case Kind::ApplicationNotOpen:
        return with_text("APPLICATION_NOT_OPEN", "应用未打开: ", error);
    case Kind::OperationNotSupported:
        return with_text("OPERATION_NOT_SUPPORTED", "不支持的操作: ", error);
    default:
        break;
    }
    static const auto kLog = log::target("vekta_server::protocol::error_mapping");
    log::warn(*kLog, "未映射的 UkeyError: {}", error.display());
    return WsErrorDetail{"INTERNAL_ERROR", "内部错误", std::nullopt};
}

WsResponse respond_invalid_parameter(std::string_view id, std::string_view op, std::string message) {
    return make_error_response(id, op, error_detail("INVALID_PARAMETER", std::move(message)));
}

}  // namespace talv::server::protocol
