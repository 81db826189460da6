/*
 * Brings up the device side: one detached thread runs the manager, and tasks for each vendor feed
 * its inbox. Both entry points look up the drives by vendor name and skip, with an error line, a
 * vendor whose drive cannot be had, so one bad vendor does not stop the others. A one-shot channel
 * for each vendor tells the start-up that its listener has returned; the wait for these is
 * limited, but the work behind them goes on after the limit.
 */
#include "server/device_side.hpp"

#include <system_error>
#include <thread>

#include <async/oneshot.hpp>
#include <async/runtime.hpp>
#include <boost/asio/co_spawn.hpp>
#include <logging/duration.hpp>

#include "crash_dump/panic.hpp"
#include "device_manager/device_manager.hpp"
#include "device_ops/table_rows.hpp"
#include "device_watcher/event_listener.hpp"
#include "device_watcher/poller.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"

namespace talv::server {
namespace {

spdlog::logger& main_log() {
    static const auto kLog = log::target("vekta_server::main");
    return *kLog;
}

// One vendor's producers, in their order: the listener (callback, back-fill, start) on the
// blocking pool, then the poller, which nobody awaits (it ends with the runtime).
boost::asio::awaitable<void> start_vendor_producers(std::shared_ptr<vekta::Drive> drive, std::string vendor,
                                                    device_manager::ManagerSender inbox, boost::asio::any_io_executor executor,
                                                    std::chrono::milliseconds limit, async::OneshotSender<bool> done) {
    const auto began = std::chrono::steady_clock::now();
    // The lambda copies its three values because the poller below still needs them; running on the
    // pool keeps a slow enumeration off the coroutine's own thread.
    auto listening = async::run_blocking([drive, vendor, inbox] { device_watcher::run_event_listener(drive, vendor, inbox); });
    co_await std::move(listening);
    // The clock started before the work was queued, so time spent waiting for a free pool thread
    // counts too. With a limit of 3000 ms a return after 5 s is logged, one after 2 s is not.
    if (const auto took = std::chrono::steady_clock::now() - began; took >= limit) {
        log::warn(main_log(), "[{}] 启动补齐 EnumDev 耗时 {} 才返回，该厂商的设备自此出现", vendor, logging::format_duration(took));
    }
    // Sent before the poller starts: the start-up waits for the back-fill, not for polling.
    done.send(true);
    boost::asio::co_spawn(executor, device_watcher::run_device_poller(std::move(inbox), std::move(vendor), std::move(drive)),
                          crash_dump::report_task_end);
}

}  // namespace

void start_device_manager(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                          std::shared_ptr<device_manager::DeviceRegistry> registry,
                          async::EventSender<protocol::WsEvent> event_tx, device_manager::ManagerReceiver inbox) {
    auto manager = device_manager::new_device_manager(std::move(registry), std::move(event_tx), std::move(inbox));
    // Must be set before the manager moves into its thread; nothing here can reach it afterwards.
    manager.thread_options.operations = &device_ops::device_operation_table();
    for (const auto& vendor : vendors) {
        auto drive = drives.get_drive(vendor);
        if (!drive) {
            log::error(main_log(), "[{}] 注册 Drive 到设备管理线程失败: {}", vendor, drive.error().display());
            continue;
        }
        device_manager::add_drive(manager, vendor, std::move(*drive));
    }
    try {
        // mutable lets the lambda move the manager out again when it runs.
        std::thread([manager = std::move(manager)]() mutable {
            crash_dump::guard_root([&] { device_manager::run_device_manager(std::move(manager)); });
        }).detach();
    } catch (const std::system_error& error) {
        log::error(main_log(), "failed to spawn thread: {}", error.what());
        logger::end_process(1);
    }
    log::info(main_log(), "设备管理线程已启动");
}

boost::asio::awaitable<void> start_device_producers(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                                                    const device_manager::ManagerSender& inbox,
                                                    const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, async::OneshotReceiver<bool>>> back_fills;
    for (const auto& vendor : vendors) {
        auto drive = drives.get_drive(vendor);
        if (!drive) {
            log::error(main_log(), "[{}] 获取 Drive 失败，跳过生产者装配: {}", vendor, drive.error().display());
            continue;
        }
        auto [done, done_rx] = async::make_oneshot<bool>();
        boost::asio::co_spawn(executor, start_vendor_producers(std::move(*drive), vendor, inbox, executor, limit, std::move(done)),
                              crash_dump::report_task_end);
        back_fills.emplace_back(vendor, std::move(done_rx));
    }
    // One deadline for the whole list: with a limit of 3 s, three stuck vendors cost 3 s together,
    // not 9.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& [vendor, done] : back_fills) {
        auto waiting = done.receive_before(deadline);
        if (!co_await std::move(waiting)) {
            log::warn(main_log(), "[{}] 启动补齐 EnumDev {} 内未返回，先行服务其他厂商", vendor, logging::format_duration(limit));
        }
    }
}

}  // namespace talv::server
