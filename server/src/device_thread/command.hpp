#pragma once
// One device operation on its way from the dispatcher to the device's thread, over the device's
// command channel. The thread owns it once sent and answers exactly once on `reply`; a command
// dropped unexecuted closes `reply`, which its requester sees as "closed". Beside the channel, the
// thread's stop flag.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/oneshot.hpp"
#include "async/thread_channel.hpp"
#include "protocol/messages.hpp"

namespace talv::server::device_thread {

struct DeviceCommand {
    std::string id;
    std::string op;
    // The requesting connection's current application and container.
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    nlohmann::json params;
    async::OneshotSender<protocol::WsResponse> reply;
    // True when the operation is PIN-gated (at once or from a later step) and the connection has
    // verified the user PIN here.
    bool pin_verified_flag = false;
};

using CommandSender = async::ThreadSender<DeviceCommand>;
using CommandReceiver = async::ThreadReceiver<DeviceCommand>;

// Shared by a device thread and whoever started it; raised to ask the thread to end.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace talv::server::device_thread
