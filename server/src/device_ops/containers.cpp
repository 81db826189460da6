#include "device_ops/containers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device_ops/container_guard.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "device_ops/response.hpp"
#include "vekta/skf/container.hpp"

namespace talv::server::device_ops {
namespace {

using protocol::WsResponse;

struct NamedContainer {
    HAPPLICATION application;
    const std::string* container_name;
};

// create_container's and delete_container's checks in their order: the PIN flag, the open
// application, then `container_name`.
tl::expected<NamedContainer, WsResponse> gated_container_request(const device_thread::OpInputs& in) {
    const auto& command = in.command;
    if (!command.pin_verified_flag) return tl::unexpected(pin_not_verified_error(command.id, command.op));
    auto application = opened_application(in);
    if (!application) return tl::unexpected(std::move(application.error()));
    const auto* container_name = text_param(command.params, "container_name");
    if (!container_name) return tl::unexpected(missing_param_error(command.id, command.op, "container_name"));
    return NamedContainer{*application, container_name};
}

}  // namespace

WsResponse handle_enumerate_containers(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto names = vekta::enum_container(*in.drive->skf_container, *application);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"containers", std::move(*names)}});
}

WsResponse handle_open_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    const auto* container_name = text_param(command.params, "container_name");
    if (!container_name) return missing_param_error(command.id, command.op, "container_name");
    const auto opened = [&] {
        return make_success_response_with_update(command.id, command.op, nlohmann::json::object(),
                                                 {protocol::NameUpdate::keep(), protocol::NameUpdate::set(*container_name)});
    };
    device_thread::ContainerKey key{in.app_name, *container_name};
    if (in.session.opened_containers.contains(key)) return opened();
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto handle = vekta::open_container(*in.drive->skf_container, *application, *container_name);
    if (!handle) return library_error(command.id, command.op, std::move(handle.error()));
    in.session.opened_containers.emplace(std::move(key), *handle);
    return opened();
}

WsResponse handle_close_container(device_thread::OpInputs& in) {
    return make_error_response(in.command.id, in.command.op,
                               error_detail("OPERATION_NOT_SUPPORTED", "close 由设备拔出 cleanup 统一处理"));
}

WsResponse handle_create_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto request = gated_container_request(in);
    if (!request) return std::move(request.error());
    const auto& table = *in.drive->skf_container;
    auto handle = vekta::create_container(table, request->application, *request->container_name);
    if (!handle) return library_error(command.id, command.op, std::move(handle.error()));
    // Nothing records the new container's handle, so it is closed at once; open_container opens it again.
    (void)vekta::close_container(table, *handle);
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

WsResponse handle_delete_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto request = gated_container_request(in);
    if (!request) return std::move(request.error());
    const auto& [application, container_name] = *request;
    const auto& table = *in.drive->skf_container;
    auto names = vekta::enum_container(table, application);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    if (std::find(names->begin(), names->end(), *container_name) == names->end()) {
        return make_error_response(command.id, command.op,
                                   error_detail("CONTAINER_NOT_FOUND", fmt::format("容器 {} 不存在", *container_name)));
    }
    if (auto deleted = vekta::delete_container(table, application, *container_name); !deleted) {
        return library_error(command.id, command.op, std::move(deleted.error()));
    }
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

}  // namespace talv::server::device_ops
