#pragma once
// The refusals every device operation shares, each an error reply with the request's id and the
// operation's name. The container guard sequence of the container-bound operations is built from them.

#include <string_view>

#include "protocol/messages.hpp"
#include "vekta/errors.hpp"

namespace talv::server::device_ops {

// A failed library call, mapped once.
protocol::WsResponse library_error(std::string_view id, std::string_view op, vekta::UkeyError error);

// PROTO_MISSING_PARAM "缺少参数: {name}"
protocol::WsResponse missing_param_error(std::string_view id, std::string_view op, std::string_view name);

// CONTAINER_NOT_OPEN "请先调 open_container": the connection opened an application but no container in it.
protocol::WsResponse container_not_chosen_error(std::string_view id, std::string_view op);

// CONTAINER_NOT_FOUND "应用 {app} 无容器，请先调用 create_container 创建容器", details {app_name}.
protocol::WsResponse no_container_error(std::string_view id, std::string_view op, std::string_view app_name);

// APPLICATION_NOT_OPEN "应用 {app} 未打开"
protocol::WsResponse application_not_open_error(std::string_view id, std::string_view op, std::string_view app_name);

// CONTAINER_NOT_OPEN "容器 {container} 在应用 {app} 下未打开"
protocol::WsResponse container_not_open_error(std::string_view id, std::string_view op, std::string_view container_name,
                                              std::string_view app_name);

// PIN_NOT_VERIFIED "PIN 未验证": the handlers' second guard behind the dispatcher's PIN gate.
protocol::WsResponse pin_not_verified_error(std::string_view id, std::string_view op);

}  // namespace talv::server::device_ops
