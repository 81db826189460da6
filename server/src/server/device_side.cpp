#include "server/device_side.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>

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

}  // namespace

void start_device_manager(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                          std::shared_ptr<device_manager::DeviceRegistry> registry,
                          async::EventSender<protocol::WsEvent> event_tx, device_manager::ManagerReceiver inbox) {
    auto manager = device_manager::new_device_manager(std::move(registry), std::move(event_tx), std::move(inbox));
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
        std::thread([manager = std::move(manager)]() mutable {
            crash_dump::guard_root([&] { device_manager::run_device_manager(std::move(manager)); });
        }).detach();
    } catch (const std::system_error& error) {
        log::error(main_log(), "failed to spawn thread: {}", error.what());
        logger::end_process(1);
    }
    log::info(main_log(), "设备管理线程已启动");
}

void start_device_producers(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                            const device_manager::ManagerSender& inbox, const boost::asio::any_io_executor& executor) {
    for (const auto& vendor : vendors) {
        auto drive = drives.get_drive(vendor);
        if (!drive) {
            log::error(main_log(), "[{}] 获取 Drive 失败，跳过生产者装配: {}", vendor, drive.error().display());
            continue;
        }
        device_watcher::run_event_listener(*drive, vendor, inbox);
        // Nobody awaits the poller; it ends with the runtime.
        boost::asio::co_spawn(executor, device_watcher::run_device_poller(inbox, vendor, std::move(*drive)),
                              crash_dump::report_task_end);
    }
}

}  // namespace talv::server
