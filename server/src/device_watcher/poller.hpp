#pragma once
// The slow producer of a vendor: every period (5 s) the vendor's present tokens are listed on the
// blocking pool and sent to the device manager as a Snapshot, which corrects whatever the fast
// producer missed. Ticks fall at start + k·period; a tick missed behind a slow enumeration fires at
// once, so late ticks catch up instead of being skipped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "device_manager/manager_message.hpp"
#include "vekta/drive.hpp"
#include "vekta/errors.hpp"

namespace talv::server::device_watcher {

using Enumeration = std::function<vekta::UkeyResult<std::vector<std::string>>(const vekta::Drive&)>;

struct PollerOptions {
    std::chrono::milliseconds period{5000};
    Enumeration enumerate;  // empty: the Drive's present devices
};

// Never returns on its own; ends with the runtime. No failure ends the loop.
boost::asio::awaitable<void> run_device_poller(device_manager::ManagerSender inbox, std::string vendor,
                                               std::shared_ptr<vekta::Drive> drive, PollerOptions options = {});

}  // namespace talv::server::device_watcher
