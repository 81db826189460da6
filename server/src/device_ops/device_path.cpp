/*
 * Takes one request to the device thread of its token and applies the answer to the connection.
 * The checks run in a fixed order and the first refusal returns: device key, registry entry,
 * session state, parameter allow-lists, PIN gate. A request that passes is sent as a command
 * carrying a one-shot reply channel, on which the coroutine waits. The reply then updates the
 * connection's application and container names and its set of PIN verifications, which the gate
 * consults for later requests.
 */
#include "device_ops/device_path.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/ws_direct.hpp"
#include "device_thread/command.hpp"
#include "protocol/response.hpp"

namespace talv::server::device_ops {
namespace {

using protocol::error_detail;
using protocol::make_error_response;
using protocol::WsResponse;

constexpr std::array<std::string_view, 7> kPinGated = {"create_container", "delete_container", "gen_keypair",
                                                       "import_certificate", "install_cert", "sign", "decrypt"};
// Gated only from a later step on: the device thread refuses them there when the flag is false.
constexpr std::array<std::string_view, 1> kPinGatedLater = {"sign_by_container_type"};
constexpr std::array<std::string_view, 3> kTakesContainerName = {"open_container", "create_container", "delete_container"};

bool is_one_of(std::string_view op, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), op) != names.end();
}

bool has_key(const nlohmann::json& params, std::string_view key) {
    return params.is_object() && params.contains(key);
}

// Keep and Clear are separate cases because an unset name alone could not tell "leave it" from
// "forget it".
void apply_name(std::optional<std::string>& field, const protocol::NameUpdate& update) {
    switch (update.change) {
    case protocol::NameChange::Keep:
        break;
    case protocol::NameChange::Clear:
        field.reset();
        break;
    case protocol::NameChange::Set:
        field = update.name;
        break;
    }
}

}  // namespace

void apply_device_reply(ConnectionContext& context, const WsResponse& reply,
                        const device_manager::DeviceKey& key, const std::string& app_name,
                        const std::optional<std::string>& pin_type) {
    // Done before the `ok` test, so names carried by a failed reply are applied too.
    if (reply.context_update) {
        apply_name(context.app_name, reply.context_update->app_name);
        apply_name(context.container_name, reply.context_update->container_name);
    }
    if (!reply.ok) return;
    // `app_name` was fixed before the command was sent, so a name update applied just above does
    // not change which application the verification is filed under.
    PinVerification verification{key.vendor, key.device_name, app_name};
    if (reply.op == "verify_pin") {
        context.pin_verified.insert(std::move(verification));
    } else if ((reply.op == "change_pin" && pin_type == "user") || reply.op == "unblock_pin") {
        // After either operation the connection must pass verify_pin again before a gated one; a
        // change_pin of type "admin" leaves the entry in place.
        context.pin_verified.erase(verification);
    }
}

boost::asio::awaitable<WsResponse> dispatch_device_op(const ServerState& state, ConnectionContext& context,
                                                      protocol::WsRequest request) {
    const auto& id = request.id;
    const auto& op = request.op;
    auto key = extract_device_key(request.params);
    if (!key) co_return make_error_response(id, op, std::move(key.error()));

    // A copy: no lock of the registry is held from here on.
    auto route = device_manager::registry_lookup_entry(*state.registry, key->vendor, key->device_name);
    if (!route) {
        co_return make_error_response(
            id, op, error_detail("DEVICE_NOT_FOUND", fmt::format("设备 {}/{} 不在路由表中", key->vendor, key->device_name)));
    }
    // Only Ready goes on; the other two states answer here, before a command exists.
    switch (route->state) {
    case device_manager::DeviceState::Connecting:
        co_return make_error_response(id, op, error_detail("DEVICE_SESSION_NOT_READY", "设备会话建立中"));
    case device_manager::DeviceState::Failed: {
        auto detail = error_detail("DEVICE_SESSION_FAILED", "设备会话建立失败");
        if (route->error) detail.details = nlohmann::json{{"reason", *route->error}};
        co_return make_error_response(id, op, std::move(detail));
    }
    case device_manager::DeviceState::Ready:
        break;
    }
    // Operations other than open_application work on the application already chosen, so naming one
    // in the request is refused rather than ignored.
    if (has_key(request.params, "app_name") && op != "open_application") {
        co_return make_error_response(id, op, error_detail("INVALID_PARAMETER", "不支持的参数: app_name"));
    }
    if (has_key(request.params, "container_name") && !is_one_of(op, kTakesContainerName)) {
        co_return make_error_response(id, op, error_detail("INVALID_PARAMETER", "不支持的参数: container_name"));
    }

    // The connection's own application wins over the registry entry's. The gate below and the
    // record made after the reply use this same name, so a verification is found again under the
    // key it was stored with.
    const std::string app_name = context.app_name ? *context.app_name : route->app_name.value_or(std::string());
    const bool pin_gated = is_one_of(op, kPinGated);
    // An operation in neither list skips the look-up and carries false.
    const bool verified = (pin_gated || is_one_of(op, kPinGatedLater)) &&
                          context.pin_verified.contains(PinVerification{key->vendor, key->device_name, app_name});
    if (pin_gated && !verified) co_return pin_not_verified_error(id, op);
    // Copied out now because the params are moved into the command below, while the reply handling
    // still needs this value.
    std::optional<std::string> pin_type;
    if (request.params.is_object()) {
        if (auto it = request.params.find("pin_type"); it != request.params.end() && it->is_string()) {
            pin_type = it->get<std::string>();
        }
    }

    auto [reply_tx, reply_rx] = async::make_oneshot<WsResponse>();
    // The command gets the connection's names as they stand, possibly unset, not the resolved
    // `app_name`. `id` and `op` are copied, since the error replies below still read them from
    // `request`.
    device_thread::DeviceCommand command{id, op, context.app_name, context.container_name, std::move(request.params),
                                         std::move(reply_tx), verified};
    if (!route->command_sender.send(std::move(command))) {
        co_return make_error_response(id, op, error_detail("DEVICE_NOT_FOUND", "设备线程已退出"));
    }
    auto receiving = reply_rx.receive();
    auto reply = co_await std::move(receiving);
    // Without a value there is no reply to apply, so the connection stays unchanged.
    if (reply.status != async::OneshotStatus::Value) {
        co_return make_error_response(id, op, error_detail("DEVICE_NOT_FOUND", "设备线程无响应"));
    }
    // Must precede the return, which moves the reply away.
    apply_device_reply(context, *reply.value, *key, app_name, pin_type);
    co_return std::move(*reply.value);
}

}  // namespace talv::server::device_ops
