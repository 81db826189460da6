/*
 * Turns the command's resolved target into a handle from the session's maps, or into a refusal the
 * caller sends as it is, without a library call. The PIN flag is tested first, so a gated
 * operation without a container still hears about the PIN before anything else.
 */
#include "device_ops/container_guard.hpp"

#include "device_ops/guards.hpp"

namespace talv::server::device_ops {

tl::expected<HCONTAINER, protocol::WsResponse> guard_container(const device_thread::OpInputs& in, PinGate gate) {
    const auto& id = in.command.id;
    const auto& op = in.command.op;
    if (gate == PinGate::Gated && !in.command.pin_verified_flag) return tl::unexpected(pin_not_verified_error(id, op));
    using Kind = device_thread::ContainerTarget::Kind;
    switch (in.target.kind) {
    case Kind::Missing:
        return tl::unexpected(no_container_error(id, op, in.app_name));
    case Kind::NotChosen:
        return tl::unexpected(container_not_chosen_error(id, op));
    case Kind::Named:
        break;
    }
    // The key joins application and container name, so a container of the same name opened under
    // another application does not match.
    auto it = in.session.opened_containers.find(device_thread::ContainerKey{in.app_name, in.target.name});
    if (it == in.session.opened_containers.end()) {
        return tl::unexpected(container_not_open_error(id, op, in.target.name, in.app_name));
    }
    return it->second;
}

tl::expected<HAPPLICATION, protocol::WsResponse> opened_application(const device_thread::OpInputs& in) {
    auto it = in.session.opened_apps.find(in.app_name);
    if (it == in.session.opened_apps.end()) return tl::unexpected(application_not_open_error(in.command.id, in.command.op, in.app_name));
    return it->second;
}

}  // namespace talv::server::device_ops
