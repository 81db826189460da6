#pragma once
// The fast producer of a vendor: every insertion and removal its device-event listener reports
// goes to the device manager at once as a Delta, and the tokens already plugged in at start-up are
// back-filled the same way.

#include <memory>
#include <string>

#include "device_manager/manager_message.hpp"
#include "vekta/drive.hpp"

namespace talv::server::device_watcher {

// Registers the forwarding callback, back-fills the present tokens, then starts the Drive's
// listener; failures are logged, nothing is reported to the caller.
void run_event_listener(const std::shared_ptr<vekta::Drive>& drive, std::string vendor, device_manager::ManagerSender inbox);

// The callback: one event as a Delta for `vendor` (present for an insertion).
void forward_device_event(const device_manager::ManagerSender& inbox, const std::string& vendor, vekta::DeviceEvent event);

}  // namespace talv::server::device_watcher
