#pragma once
// A `Drive`: one loaded vendor SKF library with its bound function tables and the state of its
// device-event listener. Built only by Drive::create and held through shared holders (the loader's
// result, the registry, the device threads); the tables are immutable and may be read from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vekta/errors.hpp"
#include "vekta/library.hpp"
#include "vekta/tables.hpp"

namespace vekta {

// What the device-event listener hands to the callback.
struct DeviceEvent {
    enum class Kind { Inserted, Removed };  // SKF event kinds 1 and 2
    Kind kind = Kind::Inserted;
    std::string device_name;
    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

using DeviceEventCallback = std::function<void(DeviceEvent)>;

// The receiver of a Drive's device events, shared with its listener thread. A callback that throws
// while it runs poisons the slot for good: later events are dropped, setting and clearing refused.
struct EventCallbackSlot {
    std::mutex mutex;
    std::optional<DeviceEventCallback> callback;
    bool poisoned = false;  // under `mutex`
};

// Set by the listener thread as its body ends, normally or not; the teardown waits on it.
class ListenerEnd {
public:
    void mark(bool abnormal);
    // True when the body ended within `limit`.
    bool wait_for(std::chrono::milliseconds limit);
    bool abnormal() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_abnormal = false;
};

struct ListenerThread {
    std::thread thread;
    std::shared_ptr<ListenerEnd> end;
};

// Whether the listener thread is inside the vendor's wait, so that a stop cancels only a wait under
// way (or about to begin, which then takes the cancel in). A vendor keeps a cancel made while no
// wait runs and ends the next wait with it: after a restart that would be the first wait.
struct ListenerWaitState {
    std::mutex mutex;
    bool waiting = false;    // from the thread's last look at the stop flag until its wait returned
    bool cancelled = false;  // a stop cancelled the wait under way
    // That cancel met a wait that returned an event instead: the vendor may still hold it, and the
    // next listener's first wait may end with it.
    bool cancel_left = false;
    std::condition_variable stop_raised;  // ends the thread's pause between waits
};

// The listener's pause before its next wait. A vendor's wait that keeps returning at once (within
// kAtOnce: an error, an unknown kind, the same event again) would spin: each such return pauses,
// 100 ms first, then twice the last pause up to 5 s; a wait that blocked starts afresh, with no
// pause, or the 100 ms that follow any failed wait.
class WaitPacer {
public:
    static constexpr std::chrono::milliseconds kAtOnce{50};
    static constexpr std::chrono::milliseconds kFirst{100};
    static constexpr std::chrono::milliseconds kLongest{5000};

    std::chrono::milliseconds after(std::chrono::steady_clock::duration waited, bool failed);

private:
    std::chrono::milliseconds m_last{0};
};

// How long the release of a Drive waits for its listener thread before it leaves it running.
inline constexpr std::chrono::milliseconds kListenerTeardownLimit{3000};

// Starts the listener thread's body; throws std::system_error when the system refuses a thread.
using ListenerSpawn = std::function<std::thread(std::function<void()> body)>;

class Drive {
    struct Token {};

public:
    // Binds every table from `library` in this order: SkfDevice, SkfApplication, SkfContainer, SkfOps
    // (with the vendor name), SkfFile, SkfAccessControl. The first missing required export fails the
    // whole driver with its SymbolNotFound; what was bound, the name and the handle are released (the
    // library unloads when no other holder remains). Calls nothing in the library but lookups.
    static UkeyResult<std::shared_ptr<Drive>> create(std::string vendor_name, LibraryHandle library);
    // The same with the exports found through `source` (a wrapper around the library's lookup).
    static UkeyResult<std::shared_ptr<Drive>> create(std::string vendor_name, LibraryHandle library,
                                                     const SymbolSource& source);

    Drive(Token, std::string vendor_name, LibraryHandle library, std::shared_ptr<const SkfDevice> device,
          std::shared_ptr<const SkfApplication> application, std::shared_ptr<const SkfContainer> container,
          std::shared_ptr<const SkfOps> crypto, std::shared_ptr<const SkfFile> file,
          std::shared_ptr<const SkfAccessControl> access_control);
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    // Stops the device-event listener first (at most listener_teardown_limit); the members go after it.
    ~Drive();

    // The device-event listener. The callback runs on the listener thread, under the slot's mutex, once
    // per event in the vendor's order; it must return promptly and must not set, clear or stop this
    // Drive's callback or listener. A poisoned slot refuses with a warning.
    void set_event_callback(DeviceEventCallback callback);
    void clear_event_callback();
    // ListenerAlreadyStarted while a thread is recorded (even one that has ended); Io when the system
    // cannot make the thread (nothing is recorded then).
    UkeyResult<void> start_listener();
    // Raises the stop flag, cancels the vendor's wait if the thread is in it, and joins the thread
    // without a limit; ListenerNotStarted when no thread is recorded.
    UkeyResult<void> stop_listener();
    bool is_listener_running() const;

    // The names of the present (or of all) devices, through the device table's enum_dev.
    UkeyResult<std::vector<std::string>> enum_devices(bool present) const;

    const std::string vendor_name;
    const LibraryHandle library;
    const std::shared_ptr<const SkfDevice> skf_device;
    const std::shared_ptr<const SkfApplication> skf_application;
    const std::shared_ptr<const SkfContainer> skf_container;
    const std::shared_ptr<const SkfOps> skf_crypto;
    const std::shared_ptr<const SkfFile> skf_file;
    const std::shared_ptr<const SkfAccessControl> skf_access_control;

    // The running device-event listener thread, if any, under its mutex.
    mutable std::mutex listener_mutex;
    std::optional<ListenerThread> listener_handle;
    const std::shared_ptr<std::atomic<bool>> listener_stop_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<ListenerWaitState> listener_wait = std::make_shared<ListenerWaitState>();
    const std::shared_ptr<EventCallbackSlot> event_callback = std::make_shared<EventCallbackSlot>();
    // Set before the listener starts; tests shorten the limit and refuse the thread.
    std::chrono::milliseconds listener_teardown_limit = kListenerTeardownLimit;
    ListenerSpawn listener_spawn;  // empty: a plain std::thread

private:
    // The release's teardown: stop flag, cancel, a bounded wait, then the thread is left running.
    void shutdown_listener() noexcept;
    // Raises the stop flag and cancels the vendor's wait if one is under way: the cancel's result,
    // nothing when no wait was under way.
    std::optional<UkeyResult<void>> raise_stop_flag();
};

// The listener thread's body: waits for device events until the stop flag is seen, delivering
// insertions and removals, pausing between waits as WaitPacer says (a first wait that ends with a
// cancel the last stop left with the vendor is retried at once, without a line). Its lines of
// events and failed waits pass a RepeatLimiter.
void run_device_event_loop(const std::string& vendor_name, const std::atomic<bool>& stop_flag,
                           ListenerWaitState& wait_state, const SkfDevice& device, EventCallbackSlot& callback);

// Hands one event to the slot's callback, under the slot's mutex; none set: dropped silently.
void deliver_device_event(EventCallbackSlot& slot, DeviceEvent event, std::string_view vendor_name,
                          std::string_view event_label);

// `Drive { vendor_name: "excelsecu", skf_device: SkfDevice { … }, …, listener_stop_flag: false,
// event_callback: "<callback>" }`; the library handle is not shown.
std::string debug_string(const Drive& drive, DebugLayout layout = DebugLayout::Plain);

}  // namespace vekta
