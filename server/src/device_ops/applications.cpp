/*
 * Answers the application commands of a device session, using the vendor's SKF function table from
 * the drive. Each handler takes the command and session from OpInputs and returns a response; a
 * missing parameter, an absent device handle or a failed library call becomes an error response.
 * Handles that were opened are kept in the session's opened_apps, which makes a repeated open a
 * plain lookup. Close and create are answered with a fixed error and leave the session untouched.
 */
#include "device_ops/applications.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "protocol/response.hpp"
#include "vekta/skf/application.hpp"

namespace talv::server::device_ops {

using protocol::error_detail;
using protocol::make_error_response;
using protocol::make_success_response;
using protocol::make_success_response_with_update;
using protocol::WsResponse;

WsResponse handle_enumerate_applications(device_thread::OpInputs& in) {
    const auto& command = in.command;
    if (!in.session.device_handle) return device_thread::device_not_connected_error(command.id, command.op);
    auto names = vekta::enum_application(*in.drive->skf_application, *in.session.device_handle);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"applications", std::move(*names)}});
}

WsResponse handle_open_application(device_thread::OpInputs& in) {
    const auto& command = in.command;
    const auto* app_name = text_param(command.params, "app_name");
    if (!app_name) return missing_param_error(command.id, command.op, "app_name");
    // Shared by both success paths: a repeated open also sets the application name and clears the
    // container name.
    const auto opened = [&] {
        return make_success_response_with_update(command.id, command.op, nlohmann::json::object(),
                                                 {protocol::NameUpdate::set(*app_name), protocol::NameUpdate::clear()});
    };
    auto& session = in.session;
    // Checked before the device handle, so an application already open succeeds without a library
    // call.
    if (session.opened_apps.contains(*app_name)) return opened();
    if (!session.device_handle) return device_thread::device_not_connected_error(command.id, command.op);

    const auto& table = *in.drive->skf_application;
    auto names = vekta::enum_application(table, *session.device_handle);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    // Looking the name up first gives an unknown application its own error code instead of a
    // library error from the open call.
    if (std::find(names->begin(), names->end(), *app_name) == names->end()) {
        return make_error_response(command.id, command.op,
                                   error_detail("APPLICATION_NOT_FOUND", fmt::format("应用 {} 不存在", *app_name)));
    }
    auto handle = vekta::open_application(table, *session.device_handle, *app_name);
    if (!handle) return library_error(command.id, command.op, std::move(handle.error()));
    // Stored only after a successful open, so a failed one leaves nothing behind and can be tried
    // again.
    session.opened_apps.emplace(*app_name, *handle);
    return opened();
}

WsResponse handle_close_application(device_thread::OpInputs& in) {
    return make_error_response(in.command.id, in.command.op,
                               error_detail("OPERATION_NOT_SUPPORTED", "close 由设备拔出 cleanup 统一处理"));
}

WsResponse handle_create_application(device_thread::OpInputs& in) {
    return make_error_response(in.command.id, in.command.op, error_detail("OPERATION_NOT_SUPPORTED", "create_application 暂未实装"));
}

}  // namespace talv::server::device_ops
