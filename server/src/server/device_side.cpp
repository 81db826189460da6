#include "server/device_side.hpp"

#include <system_error>
#include <thread>

#include "logger/log.hpp"
#include "logger/logger.hpp"

namespace talv::server {
namespace {

spdlog::logger& main_log() {
    static const auto kLog = log::target("vekta_server::main");
    return *kLog;
}

}  // namespace

// Stand-in until the device manager lands: its thread takes the inbox's messages and starts no
// device thread, so connect_device waits out its time limit.
void start_device_manager(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                          std::shared_ptr<device_manager::DeviceRegistry>, async::EventSender<protocol::WsEvent>,
                          device_manager::ManagerReceiver inbox) {
    for (const auto& vendor : vendors) {
        if (auto drive = drives.get_drive(vendor); !drive) {
            log::error(main_log(), "[{}] 注册 Drive 到设备管理线程失败: {}", vendor, drive.error().display());
        }
    }
    try {
        std::thread([inbox = std::move(inbox)]() mutable {
            while (inbox.recv()) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        log::error(main_log(), "failed to spawn thread: {}", error.what());
        logger::end_process(1);
    }
    log::info(main_log(), "设备管理线程已启动");
}

void start_device_producers(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                            const device_manager::ManagerSender&) {
    for (const auto& vendor : vendors) {
        if (auto drive = drives.get_drive(vendor); !drive) {
            log::error(main_log(), "[{}] 获取 Drive 失败，跳过生产者装配: {}", vendor, drive.error().display());
        }
    }
}

}  // namespace talv::server
