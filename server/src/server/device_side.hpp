#pragma once
// The sidecar's device side as the start-up brings it up: the device manager on a thread of its
// own, fed by each vendor's producers.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "device_manager/manager_message.hpp"
#include "device_manager/registry.hpp"
#include "state/server_state.hpp"
#include "vekta/registry.hpp"

namespace talv::server {

// Gives the manager every vendor's Drive and starts its thread (not joined); a thread the system
// refuses ends the process with exit code 1 after "failed to spawn thread: {}".
void start_device_manager(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                          std::shared_ptr<device_manager::DeviceRegistry> registry,
                          async::EventSender<protocol::WsEvent> event_tx, device_manager::ManagerReceiver inbox);

// How long the start-up waits for the vendors' back-fills before it serves.
inline constexpr std::chrono::milliseconds kBackFillWait{3000};

// Each vendor's event listener, then its periodic enumeration (a task of its own on `executor`),
// feeding the manager's inbox. The listeners start on the blocking pool, so that one vendor stuck
// in its back-fill's enumeration holds up no other; the start-up waits for the back-fills at most
// `limit`, logs each vendor still enumerating then, and that vendor's delay once it returns.
boost::asio::awaitable<void> start_device_producers(const vekta::DriveManager& drives, const std::vector<std::string>& vendors,
                                                    const device_manager::ManagerSender& inbox,
                                                    const boost::asio::any_io_executor& executor,
                                                    std::chrono::milliseconds limit = kBackFillWait);

}  // namespace talv::server
