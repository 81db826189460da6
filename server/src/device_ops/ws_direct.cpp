/*
 * Turns one parsed request into one response. dispatch_request logs the request with its PINs
 * masked, then compares the op name with the few operations answered here; whatever matches none
 * is moved on to dispatch_device_op. The operations here work from the shared server state: the
 * drive manager for vendors and their devices, the registry for sessions, and channels to the
 * device manager and to shutdown. Slow vendor calls go to the blocking pool and waits use a timer,
 * so the coroutine suspends instead of holding its event thread.
 */
#include "device_ops/ws_direct.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "device_ops/device_path.hpp"
#include "device_ops/params.hpp"
#include "logger/log.hpp"
#include "logging/outside_text.hpp"
#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"

namespace talv::server::device_ops {
namespace {

namespace asio = boost::asio;
using protocol::error_detail;
using protocol::make_error_response;
using protocol::make_success_response;
using protocol::WsRequest;
using protocol::WsResponse;

// The DEVICE_SPAWN_TIMEOUT message in connect_device spells out 500ms, so this value and that text
// must change together.
constexpr auto kSpawnWait = std::chrono::milliseconds(500);
constexpr auto kSpawnPoll = std::chrono::milliseconds(20);

spdlog::logger& dispatch_log() {
    static const auto kLog = log::target("vekta_server::ws_handler::dispatch");
    return *kLog;
}

spdlog::logger& direct_log() {
    static const auto kLog = log::target("vekta_server::device_ops::ws_direct");
    return *kLog;
}

WsResponse get_vendors(const ServerState& state, const WsRequest& request) {
    return make_success_response(request.id, "get_vendors", nlohmann::json{{"vendors", state.drive_manager->list_vendors()}});
}

using Enumeration = vekta::UkeyResult<std::vector<std::string>>;

struct EnumerationJob {
    std::string vendor;
    // The job's result, or the description of its failure.
    async::OneshotReceiver<tl::expected<Enumeration, std::string>> done;
};

// Failures are treated at two levels: an unavailable drive or a job that threw ends the whole
// request with an error, while a vendor that merely reports an enumeration error is logged and
// left out of the list.
asio::awaitable<WsResponse> enumerate_devices(const ServerState& state, const WsRequest& request) {
    // Stays true when `present` is absent or not a boolean, so {"present": "false"} still asks for
    // present devices only as true would.
    bool present = true;
    if (request.params.is_object()) {
        if (auto it = request.params.find("present"); it != request.params.end() && it->is_boolean()) present = it->get<bool>();
    }
    // Every vendor's enumeration runs on the blocking pool at once; the answers are taken in start order.
    auto executor = co_await asio::this_coro::executor;
    std::vector<EnumerationJob> jobs;
    for (const auto& vendor : state.drive_manager->list_vendors()) {
        auto drive = state.drive_manager->get_drive(vendor);
        if (!drive) co_return make_error_response(request.id, "enumerate_devices", protocol::map_ukey_error(std::move(drive.error())));
        auto [done_tx, done_rx] = async::make_oneshot<tl::expected<Enumeration, std::string>>();
        // The job owns the drive handle it was given, so it does not depend on this coroutine's
        // locals while it runs on another thread.
        auto enumerate = [drive = std::move(*drive), present] { return drive->enum_devices(present); };
        // Spawned rather than awaited, so the next vendor starts without waiting for this one. The
        // completion handler is the only sender on the channel and reports both outcomes through
        // it, an exception being reduced to its text.
        asio::co_spawn(executor, async::run_blocking(std::move(enumerate)),
                       [done_tx = std::move(done_tx)](std::exception_ptr failure, Enumeration result) mutable {
                           if (!failure) {
                               done_tx.send(std::move(result));
                               return;
                           }
                           std::string description = "unknown failure";
                           try {
                               // An exception_ptr cannot be inspected directly; rethrowing it is
                               // how the message is read. Something not derived from
                               // std::exception keeps "unknown failure".
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               description = error.what();
                           } catch (...) {
                           }
                           done_tx.send(tl::unexpected(std::move(description)));
                       });
        jobs.push_back({vendor, std::move(done_rx)});
    }
    auto devices = nlohmann::json::array();
    // Waiting in start order costs no extra time overall: with pool threads free, jobs of 1, 3 and
    // 2 seconds are all collected after about 3. It also keeps the reply grouped by vendor in list
    // order.
    for (auto& job : jobs) {
        auto receiving = job.done.receive();
        auto outcome = co_await std::move(receiving);
        // Status is tested first because there is a value to look into only when it is Value; any
        // other status means the sender went away without an answer.
        if (outcome.status != async::OneshotStatus::Value || !outcome.value->has_value()) {
            const std::string description =
                outcome.status == async::OneshotStatus::Value ? outcome.value->error() : std::string("task dropped");
            co_return make_error_response(request.id, "enumerate_devices",
                                          error_detail("SPAWN_BLOCKING_FAILED", "内部任务执行失败: " + description));
        }
        // The first dereference reaches what the channel delivered, the second the vendor's own
        // result, which can still be an error.
        auto& listed = **outcome.value;
        if (!listed) {
            // The remaining vendors are still listed, so a reply can be a success with an empty
            // array although a vendor failed.
            log::warn(direct_log(), "[{}] 枚举设备失败: {}", job.vendor, listed.error().display());
            continue;
        }
        for (auto& name : *listed) devices.push_back({{"device_name", std::move(name)}, {"vendor", job.vendor}});
    }
    co_return make_success_response(request.id, "enumerate_devices", nlohmann::json{{"devices", std::move(devices)}});
}

WsResponse get_connected_devices(const ServerState& state, const WsRequest& request) {
    auto entries = device_manager::registry_snapshot(*state.registry);
    // Highest spawn_seq first, so the most recently started device leads; entries with equal
    // numbers keep their snapshot order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.spawn_seq > b.spawn_seq; });
    auto devices = nlohmann::json::array();
    for (const auto& entry : entries) devices.push_back(device_manager::device_entry_to_json(entry));
    return make_success_response(request.id, "get_connected_devices", nlohmann::json{{"devices", std::move(devices)}});
}

bool has_session(const ServerState& state, const device_manager::DeviceKey& key) {
    auto route = device_manager::registry_lookup_entry(*state.registry, key.vendor, key.device_name);
    // Every state but Failed counts as a session. A device whose entry is Failed is therefore
    // requested again by connect_device instead of being reported as connected.
    return route && route->state != device_manager::DeviceState::Failed;
}

// Opens nothing itself: it checks that the vendor's library sees the device, asks the device
// manager to start a session, then watches the registry until one shows up or the deadline passes.
asio::awaitable<WsResponse> connect_device(const ServerState& state, const WsRequest& request) {
    constexpr std::string_view kOp = "connect_device";
    auto key = extract_device_key(request.params);
    if (!key) co_return make_error_response(request.id, kOp, std::move(key.error()));
    auto drive = state.drive_manager->get_drive(key->vendor);
    if (!drive) {
        co_return make_error_response(request.id, kOp, error_detail("VENDOR_NOT_FOUND", fmt::format("未加载厂商: {}", key->vendor)));
    }
    // On the blocking pool, as every enumeration from asynchronous code: a vendor library that takes
    // its time holds up this request alone, not the event thread every connection shares.
    auto enumerating = async::run_blocking([drive = std::move(*drive)] { return drive->enum_devices(true); });
    auto present = co_await std::move(enumerating);
    // A failed enumeration and a list without the name give the same DEVICE_NOT_FOUND reply; the
    // test for failure must come first, since the list exists only on success.
    if (!present || std::find(present->begin(), present->end(), key->device_name) == present->end()) {
        co_return make_error_response(
            request.id, kOp, error_detail("DEVICE_NOT_FOUND", fmt::format("厂商 {} 未找到设备: {}", key->vendor, key->device_name)));
    }
    const nlohmann::json connected{{"device_name", key->device_name}};
    // Repeating the request for a connected device succeeds at once and sends nothing to the
    // manager.
    if (has_session(state, *key)) co_return make_success_response(request.id, kOp, connected);

    // A successful send means only that the message was queued; the outcome is visible solely
    // through the registry, hence the polling below.
    auto sent = state.manager_tx.send(
        device_manager::DeltaMessage{key->vendor, key->device_name, true, device_manager::DeltaSource::Request});
    if (!sent) {
        co_return make_error_response(
            request.id, kOp,
            error_detail("DEVICE_MANAGER_UNAVAILABLE", fmt::format("设备管理线程已退出: {}", decltype(sent)::error_type::text)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kSpawnWait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The registry is looked at before the clock, so a session that appears during the last sleep
    // still counts. With 20 ms sleeps in 500 ms there are at most about 25 waits.
    while (!has_session(state, *key)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return make_error_response(
                request.id, kOp,
                error_detail("DEVICE_SPAWN_TIMEOUT",
                             fmt::format("设备 {} 对账已触发，spawn 未在 500ms 内完成，请监听 device_inserted 事件", key->device_name)));
        }
        timer.expires_after(kSpawnPoll);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
    co_return make_success_response(request.id, kOp, connected);
}

WsResponse shutdown(const ServerState& state, const WsRequest& request) {
    // Only the boolean true confirms; 1 or "true" is refused. The contains test must precede the
    // indexing, because operator[] on a const json object requires the key to exist.
    const bool confirmed = request.params.is_object() && request.params.contains("confirm") &&
                           request.params["confirm"].is_boolean() && request.params["confirm"].get<bool>();
    if (!confirmed) {
        return make_error_response(request.id, "shutdown", error_detail("INVALID_PARAMETER", "关闭服务需要 confirm=true 确认"));
    }
    log::info(direct_log(), "收到 shutdown 请求，触发服务优雅关闭");
    state.shutdown_tx.send(true);
    return make_success_response(request.id, "shutdown", nlohmann::json{{"shutting_down", true}});
}

}  // namespace

tl::expected<device_manager::DeviceKey, protocol::WsErrorDetail> extract_device_key(const nlohmann::json& params) {
    // Vendor is checked first, so a request lacking both is told about vendor.
    const auto* vendor = text_param(params, "vendor");
    if (!vendor) return tl::unexpected(error_detail("PROTO_MISSING_PARAM", "缺少参数: vendor"));
    const auto* device_name = text_param(params, "device_name");
    if (!device_name) return tl::unexpected(error_detail("PROTO_MISSING_PARAM", "缺少参数: device_name"));
    return device_manager::DeviceKey{*vendor, *device_name};
}

nlohmann::json mask_pin_params(const nlohmann::json& params) {
    nlohmann::json masked = params;
    if (!masked.is_object()) return masked;
    for (const auto key : kPinParamKeys) {
        // Replaces the value whatever its type, and adds no key that was absent, so the log still
        // shows which PIN parameters were sent.
        if (auto it = masked.find(key); it != masked.end()) *it = "***";
    }
    return masked;
}

void log_op_request(std::string_view id, std::string_view op, const nlohmann::json& masked_params) {
    log::debug(dispatch_log(), "收到 op 请求 id={} op={} params={}", logging::bounded(id), logging::bounded(op),
               logging::bounded(masked_params.dump()));
}

// The request is taken by value so it lives in the coroutine frame across suspensions; state and
// context are references and must outlive the returned awaitable.
asio::awaitable<WsResponse> dispatch_request(const ServerState& state, ConnectionContext& context, WsRequest request) {
    // The mask is built only when the line will be written.
    if (dispatch_log().should_log(spdlog::level::debug)) log_op_request(request.id, request.op, mask_pin_params(request.params));
    // A reference into request, so it must not be read after the move into dispatch_device_op
    // below.
    const auto& op = request.op;
    if (op == "get_vendors") co_return get_vendors(state, request);
    if (op == "enumerate_devices") {
        auto enumerating = enumerate_devices(state, request);
        co_return co_await std::move(enumerating);
    }
    if (op == "get_connected_devices") co_return get_connected_devices(state, request);
    if (op == "connect_device") {
        auto connecting = connect_device(state, request);
        co_return co_await std::move(connecting);
    }
    if (op == "disconnect_device") {
        // Refused for every device, whether connected or not, without looking at the parameters.
        co_return make_error_response(request.id, "disconnect_device",
                                      error_detail("PROTO_INVALID_OP", "设备会话由设备管理线程对账管理，不支持主动 disconnect"));
    }
    if (op == "shutdown") co_return shutdown(state, request);
    auto forwarding = dispatch_device_op(state, context, std::move(request));
    co_return co_await std::move(forwarding);
}

}  // namespace talv::server::device_ops
