#include "device_ops/ws_direct.hpp"

#include <array>

#include "device_ops/response.hpp"
#include "logger/log.hpp"

namespace talv::server::device_ops {
namespace {

constexpr std::array<std::string_view, 5> kPinKeys = {"pin", "old_pin", "new_pin", "admin_pin", "new_user_pin"};

spdlog::logger& dispatch_log() {
    static const auto kLog = log::target("vekta_server::ws_handler::dispatch");
    return *kLog;
}

protocol::WsResponse shutdown(const ServerState& state, const protocol::WsRequest& request) {
    static const auto kLog = log::target("vekta_server::device_ops::ws_direct");
    const bool confirmed = request.params.is_object() && request.params.contains("confirm") &&
                           request.params["confirm"].is_boolean() && request.params["confirm"].get<bool>();
    if (!confirmed) {
        return make_error_response(request.id, "shutdown", error_detail("INVALID_PARAMETER", "关闭服务需要 confirm=true 确认"));
    }
    log::info(*kLog, "收到 shutdown 请求，触发服务优雅关闭");
    state.shutdown_tx.send(true);
    return make_success_response(request.id, "shutdown", nlohmann::json{{"shutting_down", true}});
}

}  // namespace

nlohmann::json mask_pin_params(const nlohmann::json& params) {
    nlohmann::json masked = params;
    if (!masked.is_object()) return masked;
    for (const auto key : kPinKeys) {
        if (auto it = masked.find(key); it != masked.end()) *it = "***";
    }
    return masked;
}

void log_op_request(std::string_view id, std::string_view op, const nlohmann::json& masked_params) {
    log::debug(dispatch_log(), "收到 op 请求 id={} op={} params={}", id, op, masked_params.dump());
}

boost::asio::awaitable<protocol::WsResponse> dispatch_request(const ServerState& state, ws_handler::ConnectionContext&,
                                                              protocol::WsRequest request) {
    // The mask is built only when the line will be written.
    if (dispatch_log().should_log(spdlog::level::debug)) log_op_request(request.id, request.op, mask_pin_params(request.params));
    if (request.op == "shutdown") co_return shutdown(state, request);
    if (request.op == "disconnect_device") {
        co_return make_error_response(request.id, "disconnect_device",
                                      error_detail("PROTO_INVALID_OP", "设备会话由设备管理线程对账管理，不支持主动 disconnect"));
    }
    // Stand-in until the device side is wired in.
    co_return make_error_response(request.id, request.op, error_detail("INTERNAL_ERROR", "该操作尚未实现"));
}

}  // namespace talv::server::device_ops
