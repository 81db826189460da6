#pragma once
// The state shared by the listener and every connection: copies of it share the device manager's
// inbox, the loaded vendors, the device registry, the event bus and the shutdown watch.

#include <cstdint>
#include <memory>

#include <async/event_bus.hpp>
#include <async/watch.hpp>

#include "device_manager/manager_message.hpp"
#include "device_manager/registry.hpp"
#include "protocol/messages.hpp"
#include "vekta/registry.hpp"

namespace talv::server {

struct ServerState {
    device_manager::ManagerSender manager_tx;
    std::shared_ptr<vekta::DriveManager> drive_manager;
    std::shared_ptr<device_manager::DeviceRegistry> registry;
    async::EventSender<protocol::WsEvent> event_tx;
    async::WatchSender<bool> shutdown_tx;
    std::uint64_t max_live_secs = 0;  // idle limit of a connection, 0 for none
};

}  // namespace talv::server
