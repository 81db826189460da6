#pragma once
// The device manager: which tokens have a device thread. It keeps, per vendor, the set of wanted
// devices (what the producers last reported) and, after every message of its inbox, reconciles that
// vendor with the registry: a thread for every wanted device without a live entry (one that failed
// is tried again at the pace of the periodic enumeration), the stop flag
// for every live entry no longer wanted, and stale `failed` entries swept away. It runs on a thread
// of its own until its inbox is closed and never calls the vendor library itself.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "async/event_bus.hpp"
#include "device_manager/manager_message.hpp"
#include "device_manager/registry.hpp"
#include "device_thread/device_thread.hpp"
#include "protocol/messages.hpp"
#include "vekta/drive.hpp"

namespace talv::server::device_manager {

// Starts `body` on a new thread that nobody joins; throws std::system_error when the system refuses.
using SpawnThread = std::function<void(std::function<void()> body)>;
void spawn_detached(std::function<void()> body);

struct DeviceManager {
    ManagerReceiver inbox;
    std::unordered_map<std::string, std::unordered_set<std::string>> desired;  // a vendor's entry is never removed
    // Per vendor, the devices whose thread started since its last Snapshot: a device that keeps
    // failing is started again by the next Snapshot, not by every event (a library repeating an
    // insertion at once would start one thread after the other), unless it was reported gone
    // meanwhile or a request names it.
    std::unordered_map<std::string, std::unordered_set<std::string>> started;
    std::unordered_map<std::string, std::shared_ptr<vekta::Drive>> drives;
    std::shared_ptr<DeviceRegistry> registry;
    async::EventSender<protocol::WsEvent> event_tx;  // handed to every device thread
    // Seams with the sidecar's defaults: how device threads start, and their intervals. The threads'
    // operation table is the one thing the start-up must give (none runs no operation).
    SpawnThread spawn = spawn_detached;
    device_thread::DeviceThreadOptions thread_options;
};

DeviceManager new_device_manager(std::shared_ptr<DeviceRegistry> registry, async::EventSender<protocol::WsEvent> event_tx,
                                 ManagerReceiver inbox);

// Puts the vendor's Drive into the manager's map, replacing one of the same name. Before the thread starts.
void add_drive(DeviceManager& manager, std::string vendor, std::shared_ptr<vekta::Drive> drive);

// The manager thread's body: handles the inbox's messages one at a time, in arrival order, until
// every sender is gone. Running device threads are left alone when it returns.
void run_device_manager(DeviceManager manager);

// Brings the vendor's device threads in line with its wanted set (the devices started since the
// vendor's last Snapshot are left for the next one).
void reconcile_vendor(DeviceManager& manager, const std::string& vendor);

}  // namespace talv::server::device_manager
