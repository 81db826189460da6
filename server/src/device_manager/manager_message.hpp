#pragma once
// The device manager's input: what its producers (the event listeners, the periodic enumerations
// and connect_device) tell it about one vendor's tokens. Carried by its inbox, an unbounded channel
// any thread or task may send on without waiting.

#include <string>
#include <unordered_set>
#include <variant>

#include "async/thread_channel.hpp"

namespace talv::server::device_manager {

// Who reports a Delta: the vendor's device events (the back-fill included), or a request that
// names the device (connect_device), which retries a device that failed at once.
enum class DeltaSource { Event, Request };

// One device of the vendor is now present (true) or gone (false).
struct DeltaMessage {
    std::string vendor;
    std::string device_name;
    bool present = true;
    DeltaSource source = DeltaSource::Event;
};

// Every device the vendor's library lists as present.
struct SnapshotMessage {
    std::string vendor;
    std::unordered_set<std::string> devices;
};

using ManagerMessage = std::variant<DeltaMessage, SnapshotMessage>;
using ManagerSender = async::ThreadSender<ManagerMessage>;
using ManagerReceiver = async::ThreadReceiver<ManagerMessage>;

}  // namespace talv::server::device_manager
