/*
 * Builds the error replies that device operations return when they refuse a request or a library
 * call fails. The functions keep no state and test nothing: the caller decides that a case
 * applies, and each one only pairs a code and message with the request's id and operation.
 */
#include "device_ops/guards.hpp"

#include <fmt/format.h>

#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"

namespace talv::server::device_ops {

using protocol::error_detail;
using protocol::make_error_response;

// The error is consumed by the mapping, so a caller that also logs it must do so first, as
// pin_reply does.
protocol::WsResponse library_error(std::string_view id, std::string_view op, vekta::UkeyError error) {
    return make_error_response(id, op, protocol::map_ukey_error(std::move(error)));
}

protocol::WsResponse missing_param_error(std::string_view id, std::string_view op, std::string_view name) {
    return make_error_response(id, op, error_detail("PROTO_MISSING_PARAM", fmt::format("缺少参数: {}", name)));
}

// Shares its code with container_not_open_error; only the message tells the two apart.
protocol::WsResponse container_not_chosen_error(std::string_view id, std::string_view op) {
    return make_error_response(id, op, error_detail("CONTAINER_NOT_OPEN", "请先调 open_container"));
}

protocol::WsResponse no_container_error(std::string_view id, std::string_view op, std::string_view app_name) {
    auto detail = error_detail("CONTAINER_NOT_FOUND", fmt::format("应用 {} 无容器，请先调用 create_container 创建容器", app_name));
    // Repeated as data so that a client need not parse the message.
    detail.details = nlohmann::json{{"app_name", app_name}};
    return make_error_response(id, op, std::move(detail));
}

protocol::WsResponse application_not_open_error(std::string_view id, std::string_view op, std::string_view app_name) {
    return make_error_response(id, op, error_detail("APPLICATION_NOT_OPEN", fmt::format("应用 {} 未打开", app_name)));
}

protocol::WsResponse container_not_open_error(std::string_view id, std::string_view op, std::string_view container_name,
                                              std::string_view app_name) {
    return make_error_response(
        id, op, error_detail("CONTAINER_NOT_OPEN", fmt::format("容器 {} 在应用 {} 下未打开", container_name, app_name)));
}

protocol::WsResponse pin_not_verified_error(std::string_view id, std::string_view op) {
    return make_error_response(id, op, error_detail("PIN_NOT_VERIFIED", "PIN 未验证"));
}

}  // namespace talv::server::device_ops
