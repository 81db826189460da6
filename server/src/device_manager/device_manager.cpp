/*
 * Turns inbox messages into starts and stops of device threads. The receive loop hands each
 * message to apply, which updates the vendor's desired and started sets and then calls
 * reconcile_vendor; that compares the desired set with the registry's states, starts what is
 * missing through spawn_device and raises the stop flag of what is surplus. The manager's maps
 * have no lock and belong to the thread running the loop. Device threads report back through the
 * registry, where each is matched to its entry by the stop flag both hold.
 */
#include "device_manager/device_manager.hpp"

#include <exception>
#include <thread>
#include <variant>
#include <vector>

#include "crash_dump/panic.hpp"
#include "logger/log.hpp"

namespace talv::server::device_manager {
namespace {

spdlog::logger& manager_log() {
    static const auto kLog = log::target("vekta_server::device_manager");
    return *kLog;
}

using Names = std::unordered_set<std::string>;

// Whether a thread was started.
bool spawn_device(DeviceManager& manager, const std::string& vendor, const std::string& device_name) {
    const auto drive = manager.drives.find(vendor);
    // An unregistered vendor's devices stay in `desired` and are not marked started, so each later
    // reconciliation that wants them tries and warns again.
    if (drive == manager.drives.end()) {
        log::warn(manager_log(), "[{}] 未注册 Drive，无法 spawn 设备 {}", vendor, device_name);
        return false;
    }
    auto [command_tx, command_rx] = async::make_thread_channel<device_thread::DeviceCommand>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    DeviceEntry entry;
    entry.command_sender = std::move(command_tx);
    entry.device_name = device_name;
    entry.vendor = vendor;
    entry.stop_flag = stop_flag;
    entry.state = DeviceState::Connecting;
    // The entry goes in before the thread starts: the thread's updates look for an entry carrying
    // this stop flag and are dropped when there is none.
    registry_insert_entry(*manager.registry, std::move(entry));

    // std::function wants a copyable body; the receiver travels in a shared holder.
    auto receiver = std::make_shared<device_thread::CommandReceiver>(std::move(command_rx));
    auto body = [drive = drive->second, vendor, device_name, receiver, stop_flag,
                 record = registry_record(manager.registry, vendor, device_name, stop_flag),
                 event_tx = manager.event_tx, options = manager.thread_options]() mutable {
        // The moves below empty the captures, so the body can run only once.
        crash_dump::guard_root([&] {
            device_thread::run_device_thread(std::move(drive), std::move(vendor), std::move(device_name),
                                             std::move(*receiver), std::move(stop_flag), std::move(record),
                                             std::move(event_tx), std::move(options));
        });
    };
    try {
        manager.spawn(std::move(body));
    } catch (const std::exception& error) {
        // Nothing will move this entry out of `connecting`: take it back so the next reconciliation retries.
        registry_remove_entry(*manager.registry, vendor, device_name, stop_flag);
        log::error(manager_log(), "[{}] spawn 设备线程失败: device={} err={}", vendor, device_name, error.what());
        return false;
    }
    log::info(manager_log(), "[{}] 对账 spawn 设备线程: {}", vendor, device_name);
    return true;
}

void apply(DeviceManager& manager, ManagerMessage message) {
    std::string vendor;
    if (auto* snapshot = std::get_if<SnapshotMessage>(&message)) {
        vendor = snapshot->vendor;
        manager.desired[vendor] = std::move(snapshot->devices);
        manager.started[vendor].clear();
    } else {
        auto& delta = std::get<DeltaMessage>(message);
        vendor = delta.vendor;
        // With X already in `started`, a repeated present Event leaves it there and a failed X
        // keeps waiting. A present Request erases it, so the reconciliation below starts X at
        // once; a report that X is gone erases it for its next insertion.
        if (!delta.present || delta.source == DeltaSource::Request) manager.started[vendor].erase(delta.device_name);
        auto& wanted = manager.desired[vendor];
        if (delta.present) {
            wanted.insert(std::move(delta.device_name));
        } else {
            wanted.erase(delta.device_name);
        }
    }
    reconcile_vendor(manager, vendor);
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, hence the detach.
void spawn_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

DeviceManager new_device_manager(std::shared_ptr<DeviceRegistry> registry, async::EventSender<protocol::WsEvent> event_tx,
                                 ManagerReceiver inbox) {
    DeviceManager manager;
    manager.inbox = std::move(inbox);
    manager.registry = std::move(registry);
    manager.event_tx = std::move(event_tx);
    return manager;
}

void add_drive(DeviceManager& manager, std::string vendor, std::shared_ptr<vekta::Drive> drive) {
    manager.drives.insert_or_assign(std::move(vendor), std::move(drive));
}

void reconcile_vendor(DeviceManager& manager, const std::string& vendor) {
    const auto found = manager.desired.find(vendor);
    const Names wanted = found == manager.desired.end() ? Names{} : found->second;
    Names live;
    for (auto& [name, state] : registry_vendor_states(*manager.registry, vendor)) {
        // A failed entry does not count as live. With A and B wanted, A failed and C ready, `live`
        // is {C}: A and B are to start, C is to stop.
        if (state != DeviceState::Failed) live.insert(std::move(name));
    }
    std::vector<std::string> to_start;
    std::vector<std::string> to_stop;
    for (const auto& name : wanted) {
        if (!live.contains(name)) to_start.push_back(name);
    }
    for (const auto& name : live) {
        if (!wanted.contains(name)) to_stop.push_back(name);
    }
    auto& started = manager.started[vendor];
    for (const auto& name : to_start) {
        // Marked only after a successful spawn, so a refused thread is retried by the vendor's
        // next message of either kind.
        if (!started.contains(name) && spawn_device(manager, vendor, name)) started.insert(name);
    }
    for (const auto& name : to_stop) {
        registry_stop_entry(*manager.registry, vendor, name);
        log::info(manager_log(), "[{}] 对账 stop 设备线程: {}", vendor, name);
    }
    // Failed entries that are still wanted stay listed with their error until a new spawn replaces
    // them.
    registry_remove_matching(*manager.registry, vendor, wanted);
}

void run_device_manager(DeviceManager manager) {
    log::info(manager_log(), "设备管理线程已启动");
    while (auto message = manager.inbox.recv()) apply(manager, std::move(*message));
    log::info(manager_log(), "设备管理线程已退出（通道关闭）");
}

}  // namespace talv::server::device_manager
