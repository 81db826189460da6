#pragma once
// One token's own thread: it sets up the token's session (connect, first application, its first
// container), records the outcome in its session record and on the event bus, runs the commands of its
// channel one after another until its stop flag is raised or every sender is gone, and cleans up:
// every handle closed, the token disconnected, its record removed, device_removed announced.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "async/event_bus.hpp"
#include "device_thread/command.hpp"
#include "device_thread/operations.hpp"
#include "device_thread/session.hpp"
#include "device_thread/session_record.hpp"
#include "protocol/messages.hpp"
#include "vekta/drive.hpp"

namespace talv::server::device_thread {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The thread's intervals and seams; the defaults are the sidecar's.
struct DeviceThreadOptions {
    // How long one wait for a command lasts; bounds how late an idle thread sees its stop flag.
    std::chrono::milliseconds receive_timeout{100};
    // An operation that takes longer is logged at WARN as slow (exactly this long is not slow).
    std::chrono::nanoseconds slow_after = std::chrono::seconds(1);
    Clock clock;                                 // empty: steady_clock::now
    const OperationTable* operations = nullptr;  // null: none (every operation is unknown)
};

// The thread body. Returns after the clean-up; reports nothing to its creator. An exception that
// escapes the set-up or the loop ends the thread after the clean-up and is rethrown to the root.
void run_device_thread(std::shared_ptr<vekta::Drive> drive, std::string vendor, std::string device_name,
                       CommandReceiver commands, StopFlag stop_flag, std::shared_ptr<SessionRecord> record,
                       async::EventSender<protocol::WsEvent> event_tx, DeviceThreadOptions options = {});

// Closes the session's containers, then its applications, then disconnects the token (each
// failure logged, the next step goes on), removes the thread's record and sends device_removed.
// Never fails.
void cleanup_device_session(DeviceSession& session, const vekta::Drive& drive, SessionRecord& record,
                            const std::string& vendor, const std::string& device_name,
                            const async::EventSender<protocol::WsEvent>& event_tx);

}  // namespace talv::server::device_thread
