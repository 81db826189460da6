/*
 * Runs one token's session from connection to clean-up on its own thread. run_device_thread sets
 * the session up, publishes the outcome to the record and as an event, and, if that worked,
 * executes queued commands one at a time until the stop flag is raised or the channel disconnects.
 * The DeviceSession is the shared state: set_up stores each handle as soon as it is obtained,
 * operations work on it, and cleanup_device_session releases whatever it holds. Clean-up runs
 * after failed set-up too, so device_inserted_failed is followed by device_removed.
 */
#include "device_thread/device_thread.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "logger/log.hpp"
#include "logging/duration.hpp"
#include "logging/outside_text.hpp"
#include "vekta/skf/application.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/device.hpp"

namespace talv::server::device_thread {
namespace {

using protocol::WsEvent;

spdlog::logger& thread_log() {
    static const auto kLog = log::target("vekta_server::device_thread");
    return *kLog;
}

// Some("name") or None, as the ready line shows the container.
std::string debug_form(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// Connects the token and opens its first application and that application's first container; the
// failure text of the first step that fails.
tl::expected<void, std::string> set_up(const vekta::Drive& drive, DeviceSession& session) {
    auto device = vekta::connect_dev(*drive.skf_device, session.device_name);
    if (!device) return tl::unexpected("connect: " + device.error().display());
    // Stored before the next step can fail, because clean-up disconnects only a handle it finds in
    // the session. The application and container handles below follow the same rule.
    session.device_handle = *device;

    auto applications = vekta::enum_application(*drive.skf_application, *device);
    if (!applications) return tl::unexpected("enumerate_applications: " + applications.error().display());
    // A token without applications is a failure, whereas an application without containers,
    // further down, is a usable session whose current_container stays empty.
    if (applications->empty()) return tl::unexpected(std::string("设备无应用"));
    const std::string& app_name = applications->front();
    auto application = vekta::open_application(*drive.skf_application, *device, app_name);
    if (!application) return tl::unexpected("open_application: " + application.error().display());
    session.opened_apps.emplace(app_name, *application);
    session.current_app = app_name;

    auto containers = vekta::enum_container(*drive.skf_container, *application);
    if (!containers) return tl::unexpected("enumerate_containers: " + containers.error().display());
    if (containers->empty()) return {};
    const std::string& container_name = containers->front();
    auto container = vekta::open_container(*drive.skf_container, *application, container_name);
    if (!container) return tl::unexpected("open_container: " + container.error().display());
    // The key pairs application and container, so equal container names in two applications stay
    // separate entries.
    session.opened_containers.emplace(ContainerKey{session.current_app, container_name}, *container);
    session.current_container = container_name;
    return {};
}

void run_loop(const std::shared_ptr<vekta::Drive>& drive, DeviceSession& session, CommandReceiver& commands,
              const StopFlag& stop_flag, const DeviceThreadOptions& options) {
    // Static because `table` may refer to it for the whole loop; without configured operations the
    // loop runs with this empty table.
    static const OperationTable kNoOperations;
    const OperationTable& table = options.operations ? *options.operations : kNoOperations;
    const Clock clock = options.clock ? options.clock : Clock([] { return std::chrono::steady_clock::now(); });
    const std::string& device = session.device_name;
    while (true) {
        // Checked once per round, between commands. A stop request therefore takes effect after
        // the running operation, or after at most one receive_timeout when the queue is idle;
        // commands still queued are not executed.
        if (stop_flag->load()) {
            log::info(thread_log(), "[{}] 设备线程收到停止信号，退出 op 循环", device);
            return;
        }
        auto received = commands.recv_for(options.receive_timeout);
        if (received.status == async::RecvStatus::Timeout) continue;
        if (received.status == async::RecvStatus::Disconnected) {
            log::info(thread_log(), "[{}] op 通道断开，设备线程退出", device);
            return;
        }
        // Copied now because the command is moved into run_device_op, while the timing lines after
        // it still need both texts.
        const std::string op = received.value->op;
        const std::string id = received.value->id;
        const auto started = clock();
        run_device_op(drive, session, std::move(*received.value), table);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - started);
        const std::string took = logging::format_duration(elapsed);
        // Strictly greater: an operation taking exactly slow_after is logged at debug level.
        if (elapsed > options.slow_after) {
            log::warn(thread_log(), "[{}] op 执行耗时 {}（慢 op）: op={} req_id={}", device, took, logging::bounded(op),
                      logging::bounded(id));
        } else {
            log::debug(thread_log(), "[{}] op 执行耗时 {}: op={} req_id={}", device, took, logging::bounded(op),
                       logging::bounded(id));
        }
    }
}

}  // namespace

// Releases in the reverse order of opening: containers, then applications, then the device they
// belong to. A close that fails is only logged, so one bad handle does not keep the others open or
// suppress the final event.
void cleanup_device_session(DeviceSession& session, const vekta::Drive& drive, SessionRecord& record,
                            const std::string& vendor, const std::string& device_name,
                            const async::EventSender<WsEvent>& event_tx) {
    // The exchange empties the session's map before the first close, so no handle about to become
    // invalid can still be found there.
    const auto containers = std::exchange(session.opened_containers, {});
    for (const auto& [key, handle] : containers) {
        if (auto closed = vekta::close_container(*drive.skf_container, handle); !closed) {
            log::warn(thread_log(), "[{}] cleanup close_container 失败: {}", device_name, closed.error().display());
        }
    }
    const auto applications = std::exchange(session.opened_apps, {});
    for (const auto& [name, handle] : applications) {
        if (auto closed = vekta::close_application(*drive.skf_application, handle); !closed) {
            log::warn(thread_log(), "[{}] cleanup close_application 失败: {}", device_name, closed.error().display());
        }
    }
    // Empty when connecting failed, in which case there is nothing to disconnect.
    if (const auto device = std::exchange(session.device_handle, std::nullopt)) {
        if (auto closed = vekta::disconnect_dev(*drive.skf_device, *device); !closed) {
            log::warn(thread_log(), "[{}] cleanup disconnect 失败: {}", device_name, closed.error().display());
        }
    }
    // Removed before the event is sent, so a listener reacting to device_removed does not race
    // with the removal.
    record.remove();
    event_tx.send(WsEvent{"device_removed", device_name, vendor, std::nullopt, std::nullopt, std::nullopt});
    log::info(thread_log(), "[{}] 设备线程退出", device_name);
}

void run_device_thread(std::shared_ptr<vekta::Drive> drive, std::string vendor, std::string device_name,
                       CommandReceiver commands, StopFlag stop_flag, std::shared_ptr<SessionRecord> record,
                       async::EventSender<WsEvent> event_tx, DeviceThreadOptions options) {
    DeviceSession session;
    session.device_name = device_name;
    session.vendor = vendor;
    // Holds an exception from set-up or the loop until the clean-up has run; it is then rethrown
    // to the caller. Without the detour the handles would stay open and device_removed would not
    // be sent.
    std::exception_ptr escaped;
    try {
        if (auto ready = set_up(*drive, session); ready) {
            log::info(thread_log(), "[{}] 设备会话就绪: device={} app={} container={}", vendor, device_name,
                      session.current_app, debug_form(session.current_container));
            // Recorded before the event goes out, so a client answering device_inserted with a
            // request finds the record already updated. The failure branch keeps the same order.
            record->set_ready(session.current_app, session.current_container);
            event_tx.send(WsEvent{"device_inserted", device_name, vendor, session.current_app, session.current_container,
                                  std::nullopt});
            run_loop(drive, session, commands, stop_flag, options);
        } else {
            log::warn(thread_log(), "[{}] 设备会话建立失败: device={} err={}", vendor, device_name, ready.error());
            record->set_failed(ready.error());
            event_tx.send(WsEvent{"device_inserted_failed", device_name, vendor, std::nullopt, std::nullopt, ready.error()});
        }
    } catch (...) {
        escaped = std::current_exception();
    }
    cleanup_device_session(session, *drive, *record, vendor, device_name, event_tx);
    // Commands still queued are dropped with `commands`, after the clean-up; their requesters see "closed".
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace talv::server::device_thread
