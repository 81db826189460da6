/*
 * Feeds the device manager's inbox with a DeltaMessage for each token that appears or goes away.
 * run_event_listener installs forward_device_event as the Drive's callback, sends one Delta for
 * each token already present, and only then starts the listener, so the callback is in place
 * before the listener can report anything. A failure at one step is logged and the next step still
 * runs.
 */
#include "device_watcher/event_listener.hpp"

#include "device_thread/token.hpp"
#include "logger/log.hpp"

namespace talv::server::device_watcher {
namespace {

spdlog::logger& listener_log() {
    static const auto kLog = log::target("vekta_server::device_watcher::event_listener");
    return *kLog;
}

constexpr std::string_view kClosed = async::SendError<device_manager::ManagerMessage>::text;

}  // namespace

void forward_device_event(const device_manager::ManagerSender& inbox, const std::string& vendor, vekta::DeviceEvent event) {
    // Every kind other than Inserted counts as the token being gone.
    const bool present = event.kind == vekta::DeviceEvent::Kind::Inserted;
    if (!inbox.send(device_manager::DeltaMessage{vendor, std::move(event.device_name), present})) {
        log::warn(listener_log(), "[{}] 快通道发送 Delta 失败: {}", vendor, kClosed);
    }
}

void run_event_listener(const std::shared_ptr<vekta::Drive>& drive, std::string vendor, device_manager::ManagerSender inbox) {
    // The callback owns copies of the inbox and the vendor name, because it is called after this
    // function has returned.
    drive->set_event_callback([inbox, vendor](vekta::DeviceEvent event) { forward_device_event(inbox, vendor, std::move(event)); });

    // Tokens plugged in before the listener runs would otherwise wait for the first poll.
    if (auto present = device_thread::token::enum_devices(*drive, true); !present) {
        log::warn(listener_log(), "[{}] 启动补齐 EnumDev 失败: {}", vendor, present.error().display());
    } else {
        for (const auto& name : *present) {
            if (!inbox.send(device_manager::DeltaMessage{vendor, name, true})) {
                log::warn(listener_log(), "[{}] 启动补齐发送 Delta 失败: {}", vendor, kClosed);
                // A send fails when the inbox is closed, so the remaining names would fail as
                // well.
                break;
            }
        }
        log::info(listener_log(), "[{}] 启动补齐: 已发送 {} 个设备的 Delta", vendor, present->size());
    }

    if (auto started = drive->start_listener(); !started) {
        log::warn(listener_log(), "[{}] 设备监听启动失败: {}", vendor, started.error().display());
    } else {
        log::info(listener_log(), "[{}] 快通道生产者已启动", vendor);
    }
}

}  // namespace talv::server::device_watcher
