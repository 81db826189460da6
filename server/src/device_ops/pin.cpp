/*
 * Verifies, changes and unblocks a token's PINs and reports their retry state. The handlers that
 * receive PINs share one course: a guard object is set to wipe the command's params on exit, the
 * application and, where one is taken, the PIN type are checked, and each PIN is copied into a
 * self-wiping string. After the library call the copies are released, and pin_reply logs a failure
 * and builds the answer. The query for retry state receives no PIN and goes without the guard and
 * the log line.
 */
#include "device_ops/pin.hpp"

#include "device_ops/container_guard.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "logger/log.hpp"
#include "logging/outside_text.hpp"
#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"

namespace talv::server::device_ops {
namespace {

using protocol::error_detail;
using protocol::make_error_response;
using protocol::make_success_response;
using protocol::WsResponse;

spdlog::logger& pin_log() {
    // The static is initialised once, on the first call, and later calls reuse the same logger.
    static const auto kLog = log::target("vekta_server::device_ops::pin");
    return *kLog;
}

// Whatever path a handler leaves by, the command's params hold no PIN afterwards.
class ParamsPinWipe {
public:
    // Keeps a reference, so the params must outlive the guard.
    explicit ParamsPinWipe(nlohmann::json& params) : m_params(params) {}
    // Runs after the return value has been built, which is why pin_reply can still read
    // `device_name` from the params.
    ~ParamsPinWipe() { wipe_pin_params(m_params); }
    // Not copyable, so the wipe happens at one point only: the end of the handler that declared
    // the guard.
    ParamsPinWipe(const ParamsPinWipe&) = delete;
    ParamsPinWipe& operator=(const ParamsPinWipe&) = delete;

private:
    nlohmann::json& m_params;
};

WsResponse bad_pin_type(const device_thread::DeviceCommand& command) {
    return protocol::respond_invalid_parameter(command.id, command.op, "pin_type 必须为 admin 或 user");
}

// Covers an absent, non-string or empty PIN alike, since pin_param does not tell them apart. The
// code is that of missing_param_error, with a different message.
WsResponse empty_pin(const device_thread::DeviceCommand& command, std::string_view name) {
    return make_error_response(command.id, command.op, error_detail("PROTO_MISSING_PARAM", fmt::format("{} 不能为空", name)));
}

// The device name the PIN lines show: the request's own, when it is a string.
std::string_view requested_device(const nlohmann::json& params) {
    if (!params.is_object()) return {};
    auto it = params.find("device_name");
    return it != params.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

WsResponse pin_reply(device_thread::OpInputs& in, vekta::UkeyResult<void> result, vekta::PinType logged_type) {
    const auto& command = in.command;
    if (result) return make_success_response(command.id, command.op, nlohmann::json::object());
    // Logging comes before the return below, which moves the error into the reply.
    log_pin_result(command.op, requested_device(command.params), logged_type, result.error());
    return library_error(command.id, command.op, std::move(result.error()));
}

struct PinTarget {
    HAPPLICATION application;
    vekta::PinType pin_type;
};

// The first two checks of the operations that take a `pin_type`: the open application, then the type.
tl::expected<PinTarget, WsResponse> pin_target(const device_thread::OpInputs& in) {
    auto application = opened_application(in);
    if (!application) return tl::unexpected(std::move(application.error()));
    const auto pin_type = pin_type_param(in.command.params);
    if (!pin_type) return tl::unexpected(bad_pin_type(in.command));
    return PinTarget{*application, *pin_type};
}

}  // namespace

// The match is exact and case-sensitive: "admin" gives Admin, while "Admin", a number or an absent
// member gives none, which pin_target turns into a refusal.
std::optional<vekta::PinType> pin_type_param(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("pin_type");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text == "admin") return vekta::PinType::Admin;
    if (text == "user") return vekta::PinType::User;
    return std::nullopt;
}

// Picks the line by the kind of error; no PIN is passed in, so none can appear in it.
// `device_name` is text from the request and therefore goes through logging::bounded.
void log_pin_result(std::string_view op, std::string_view device_name, vekta::PinType pin_type, const vekta::UkeyError& error) {
    const std::string_view type = pin_type == vekta::PinType::Admin ? "admin" : "user";
    switch (error.kind()) {
    case vekta::UkeyErrorKind::PinIncorrect:
        // When the error carries no count the line shows 0, so a 0 here can also mean that the
        // number is unknown.
        log::warn(pin_log(), "PIN incorrect op={} device_name={} pin_type={} remaining_retries={}", op,
                  logging::bounded(device_name), type, error.remaining_retries().value_or(0));
        break;
    case vekta::UkeyErrorKind::PinLocked:
        // A locked PIN has no attempts left, so the count is a fixed 0.
        log::warn(pin_log(), "PIN locked op={} device_name={} pin_type={} remaining_retries={}", op,
                  logging::bounded(device_name), type, 0);
        break;
    // Other failures say nothing about attempts, so the line has no count.
    default:
        log::warn(pin_log(), "PIN operation failed op={} device_name={} pin_type={}", op,
                  logging::bounded(device_name), type);
        break;
    }
}

WsResponse handle_verify_pin(device_thread::OpInputs& in) {
    auto& command = in.command;
    // Declared ahead of the first check, so that a request refused for its application, type or
    // PIN is wiped as well.
    const ParamsPinWipe wipe(command.params);
    auto target = pin_target(in);
    if (!target) return std::move(target.error());
    auto pin = pin_param(command.params, "pin");
    if (!pin) return empty_pin(command, "pin");
    auto result = vekta::verify_pin(*in.drive->skf_access_control, target->application, target->pin_type, pin->view());
    // Ends the life of the PIN copy as soon as the library call is over, before logging and
    // building the reply.
    pin.reset();
    return pin_reply(in, std::move(result), target->pin_type);
}

WsResponse handle_change_pin(device_thread::OpInputs& in) {
    auto& command = in.command;
    const ParamsPinWipe wipe(command.params);
    auto target = pin_target(in);
    if (!target) return std::move(target.error());
    // The PINs are checked in order: with both missing, the reply names `old_pin`. If only
    // `new_pin` is missing, the copy already made of the old one is wiped when the handler
    // returns.
    auto old_pin = pin_param(command.params, "old_pin");
    if (!old_pin) return empty_pin(command, "old_pin");
    auto new_pin = pin_param(command.params, "new_pin");
    if (!new_pin) return empty_pin(command, "new_pin");
    auto result = vekta::change_pin(*in.drive->skf_access_control, target->application, target->pin_type, old_pin->view(),
                                    new_pin->view());
    old_pin.reset();
    new_pin.reset();
    return pin_reply(in, std::move(result), target->pin_type);
}

WsResponse handle_unblock_pin(device_thread::OpInputs& in) {
    auto& command = in.command;
    const ParamsPinWipe wipe(command.params);
    // There is no `pin_type` to read here, so the application is fetched directly and not through
    // pin_target.
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto admin_pin = pin_param(command.params, "admin_pin");
    if (!admin_pin) return empty_pin(command, "admin_pin");
    auto new_user_pin = pin_param(command.params, "new_user_pin");
    if (!new_user_pin) return empty_pin(command, "new_user_pin");
    auto result = vekta::unblock_pin(*in.drive->skf_access_control, *application, admin_pin->view(), new_user_pin->view());
    admin_pin.reset();
    new_user_pin.reset();
    // The type is used for the log line only and is fixed to user, the PIN this operation sets
    // anew.
    return pin_reply(in, std::move(result), vekta::PinType::User);
}

WsResponse handle_get_pin_info(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto target = pin_target(in);
    if (!target) return std::move(target.error());
    auto info = vekta::get_pin_info(*in.drive->skf_access_control, target->application, target->pin_type);
    // Goes straight to the error mapping: pin_reply is for calls without a result value and would
    // also write a PIN line.
    if (!info) return library_error(command.id, command.op, std::move(info.error()));
    return make_success_response(command.id, command.op,
                                 nlohmann::json{{"is_default", info->is_default},
                                                {"max_retry_count", info->max_retry_count},
                                                {"remain_retry_count", info->remain_retry_count}});
}

}  // namespace talv::server::device_ops
