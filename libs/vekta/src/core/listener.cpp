/*
 * Runs a background thread that waits in the vendor's library for device insertions and removals
 * and passes them to a replaceable callback. Drive::start_listener spawns the thread, whose body
 * runs run_device_event_loop until a stop is seen or an exception escapes. Stopping raises a
 * shared flag and cancels a wait in progress; stop_listener then joins without a limit, while
 * shutdown_listener waits a bounded time and detaches a thread that stays stuck. The flag and the
 * wait state are coordinated under the wait state's mutex, the callback under the slot's own, and
 * the thread handle under listener_mutex.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "codec/utf8.hpp"
#include "core/log.hpp"
#include "logging/repeat_limit.hpp"
#include "vekta/drive.hpp"
#include "vekta/skf/device.hpp"
#include "vekta/skf_abi.h"

namespace vekta {
namespace {

std::string_view label_of(DeviceEvent::Kind kind) { return kind == DeviceEvent::Kind::Inserted ? "插入" : "拔出"; }

// Marks the end of the listener body for the teardown, however the body is left.
class EndGuard {
public:
    explicit EndGuard(std::shared_ptr<ListenerEnd> end) : m_end(std::move(end)) {}
    ~EndGuard() { m_end->mark(m_abnormal); }
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;
    void completed() { m_abnormal = false; }

private:
    std::shared_ptr<ListenerEnd> m_end;
    // Starts true, so leaving the body without reaching completed() counts as abnormal.
    bool m_abnormal = true;
};

std::string describe(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void ListenerEnd::mark(bool abnormal_end) {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_abnormal = abnormal_end;
    }
    m_changed.notify_all();
}

// Returns at once if the end was already marked, and false if the limit passes first.
bool ListenerEnd::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_ended; });
}

bool ListenerEnd::abnormal() const {
    std::lock_guard lock(m_mutex);
    return m_abnormal;
}

// The callback runs with the slot's mutex held, so set_event_callback and clear_event_callback
// wait for a delivery in progress, and the callback itself must not call them. An exception from
// it goes on through the event loop and ends the listener thread.
void deliver_device_event(EventCallbackSlot& slot, DeviceEvent event, std::string_view vendor_name,
                          std::string_view event_label) {
    std::lock_guard lock(slot.mutex);
    if (slot.poisoned) {
        core::drive_log().warn("[{}] 触发{}回调失败: Mutex 被 poisoned", vendor_name, event_label);
        return;
    }
    if (!slot.callback) return;
    try {
        (*slot.callback)(std::move(event));
    } catch (...) {
        // As a mutex whose holder died: every later use of the slot is refused.
        slot.poisoned = true;
        throw;
    }
}

// Slows down a wait that keeps returning at once, so the loop does not spin. Quick returns in a
// row give kFirst, twice that, four times that and so on up to kLongest; a wait lasting at least
// kAtOnce resets the series, and then costs kFirst if it failed and nothing if it brought an
// event.
std::chrono::milliseconds WaitPacer::after(std::chrono::steady_clock::duration waited, bool failed) {
    if (waited >= kAtOnce) {
        m_last = std::chrono::milliseconds(0);
        return failed ? kFirst : m_last;
    }
    m_last = m_last.count() == 0 ? kFirst : std::min(2 * m_last, kLongest);
    return m_last;
}

void run_device_event_loop(const std::string& vendor_name, const std::atomic<bool>& stop_flag,
                           ListenerWaitState& wait_state, const SkfDevice& device, EventCallbackSlot& callback) {
    auto& log = core::drive_log();
    log.info("[{}] 设备监听线程已启动", vendor_name);
    WaitPacer pacer;
    talv::logging::RepeatLimiter repeats;
    const auto log_limited = [&](spdlog::level::level_enum level, std::string text) {
        if (auto line = repeats.admit(text)) log.log(level, "{}", *line);
    };
    // Ended early by a stop, which raises the flag under the same lock.
    const auto pause = [&](std::chrono::milliseconds length) {
        if (length.count() == 0) return;
        std::unique_lock lock(wait_state.mutex);
        wait_state.stop_raised.wait_for(lock, length, [&] { return stop_flag.load(); });
    };
    bool stale_cancel = false;
    {
        std::lock_guard lock(wait_state.mutex);
        // An earlier listener may have left an unused cancel in the vendor's library; the note is
        // taken here once, so that it excuses one failed wait at most.
        stale_cancel = std::exchange(wait_state.cancel_left, false);
    }
    while (true) {
        bool stopping = false;
        {
            // The flag is read and the wait marked under one lock, which a stop takes to raise the
            // flag: either the stop sees the wait and cancels it, or this look sees the flag.
            std::lock_guard lock(wait_state.mutex);
            stopping = stop_flag.load();
            wait_state.waiting = !stopping;
            wait_state.cancelled = false;
        }
        if (stopping) {
            log.info("[{}] 收到停止信号，监听线程退出", vendor_name);
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        auto event = wait_for_dev_event(device);
        const auto waited = std::chrono::steady_clock::now() - began;
        {
            std::lock_guard lock(wait_state.mutex);
            wait_state.waiting = false;
            // The wait ended with an event although a cancel was accepted, so that cancel may
            // still be pending and could release the next listener's first wait.
            if (wait_state.cancelled && event) wait_state.cancel_left = true;
        }
        // Cleared after the first wait whatever its outcome, so later failures are logged and
        // paced as usual.
        const bool first_after_stale_cancel = std::exchange(stale_cancel, false);
        if (!event) {
            // A cancel is known by the flag, not by the vendor's code.
            if (stop_flag.load()) {
                log.info("[{}] 等待事件被取消，监听线程退出", vendor_name);
                break;
            }
            if (first_after_stale_cancel) continue;
            log_limited(spdlog::level::err, fmt::format("[{}] 等待设备事件时出错: {}", vendor_name, event.error().display()));
            pause(pacer.after(waited, true));
            continue;
        }
        // An event that arrives together with a stop is dropped, not delivered.
        if (stop_flag.load()) {
            log.info("[{}] 收到停止信号，监听线程退出", vendor_name);
            break;
        }
        const auto& [name, kind] = *event;
        if (kind == SKF_DEV_EVENT_INSERTED) {
            log_limited(spdlog::level::info, fmt::format("[{}] 检测到设备插入: {}", vendor_name, name));
            deliver_device_event(callback, DeviceEvent{DeviceEvent::Kind::Inserted, name}, vendor_name,
                                 label_of(DeviceEvent::Kind::Inserted));
        } else if (kind == SKF_DEV_EVENT_REMOVED) {
            log_limited(spdlog::level::info, fmt::format("[{}] 检测到设备拔出: {}", vendor_name, name));
            deliver_device_event(callback, DeviceEvent{DeviceEvent::Kind::Removed, name}, vendor_name,
                                 label_of(DeviceEvent::Kind::Removed));
        } else {
            log_limited(spdlog::level::warn, fmt::format("[{}] 收到未知事件类型: {}, 设备: {}", vendor_name, kind, name));
        }
        pause(pacer.after(waited, false));
    }
    log.info("[{}] 设备监听线程已结束", vendor_name);
}

void Drive::set_event_callback(DeviceEventCallback callback) {
    // Declared outside the locked block, so the old callback is destroyed after the mutex is
    // released and its destructor may use the slot itself.
    std::optional<DeviceEventCallback> replaced;
    {
        std::lock_guard lock(event_callback->mutex);
        if (!event_callback->poisoned) {
            replaced = std::exchange(event_callback->callback, std::move(callback));
            return;
        }
    }
    core::drive_log().warn("[{}] 设置事件回调失败: Mutex 被 poisoned", vendor_name);
}

void Drive::clear_event_callback() {
    std::optional<DeviceEventCallback> cleared;
    {
        std::lock_guard lock(event_callback->mutex);
        if (!event_callback->poisoned) {
            cleared = std::exchange(event_callback->callback, std::nullopt);
            return;
        }
    }
    core::drive_log().warn("[{}] 清除事件回调失败: Mutex 被 poisoned", vendor_name);
}

UkeyResult<void> Drive::start_listener() {
    std::lock_guard lock(listener_mutex);
    if (listener_handle) return tl::unexpected(UkeyError::of(UkeyErrorKind::ListenerAlreadyStarted));
    // Lowered before the thread exists, since an earlier stop leaves it raised.
    listener_stop_flag->store(false);
    auto end = std::make_shared<ListenerEnd>();
    try {
        // The thread keeps its own share of the library: a thread left behind by the teardown may
        // still be inside the vendor's wait when the Drive is gone.
        std::function<void()> body = [vendor = vendor_name, stop = listener_stop_flag, wait = listener_wait,
                                      device = skf_device, slot = event_callback, library = library, end] {
            // Declared outside the try, so the end is marked after the handler has logged a
            // failure.
            EndGuard guard(end);
            try {
                run_device_event_loop(vendor, *stop, *wait, *device, *slot);
                guard.completed();
            } catch (...) {
                core::drive_log().error("[{}] 设备监听线程异常退出: {}", vendor, describe(std::current_exception()));
            }
        };
        // If spawning throws, listener_handle is still empty and a later start can try again.
        std::thread thread = listener_spawn ? listener_spawn(std::move(body)) : std::thread(std::move(body));
        listener_handle.emplace(ListenerThread{std::move(thread), std::move(end)});
    } catch (const std::system_error& e) {
        return tl::unexpected(UkeyError::io(e.code()));
    }
    core::drive_log().info("[{}] 设备监听已启动", vendor_name);
    return {};
}

// Gives nullopt when no wait was in progress, otherwise the outcome of the cancel. Holding the
// wait mutex across the cancel makes a released listener block until `cancelled` is set, before it
// reads it.
std::optional<UkeyResult<void>> Drive::raise_stop_flag() {
    std::lock_guard lock(listener_wait->mutex);
    // Raised before the cancel, so a wait the cancel releases sees it.
    listener_stop_flag->exchange(true);
    listener_wait->stop_raised.notify_all();
    // A thread between waits sees the flag before its next one: a cancel would only stay behind.
    if (!listener_wait->waiting) return std::nullopt;
    auto cancelled = check_skf_result(skf_device->cancel_wait_for_dev_event());
    listener_wait->cancelled = cancelled.has_value();
    return cancelled;
}

// A failed cancel is logged and the join still follows, so the call then lasts until the vendor's
// wait returns by itself. listener_mutex stays held throughout, which keeps a new listener from
// starting before the old thread is gone.
UkeyResult<void> Drive::stop_listener() {
    auto& log = core::drive_log();
    std::lock_guard lock(listener_mutex);
    if (!listener_handle) return tl::unexpected(UkeyError::of(UkeyErrorKind::ListenerNotStarted));
    if (auto cancelled = raise_stop_flag(); cancelled && !*cancelled) {
        log.warn("[{}] 取消等待事件时出错: {}", vendor_name, cancelled->error().display());
    }
    auto running = std::move(*listener_handle);
    listener_handle.reset();
    running.thread.join();
    if (running.end->abnormal()) {
        log.warn("[{}] 设备监听线程异常结束", vendor_name);
    } else {
        log.info("[{}] 设备监听线程已正常结束", vendor_name);
    }
    log.info("[{}] 设备监听已停止", vendor_name);
    return {};
}

// Tells whether a thread is still held, not whether its loop runs: after an exception ended the
// loop, this stays true until a stop collects the thread.
bool Drive::is_listener_running() const {
    std::lock_guard lock(listener_mutex);
    return listener_handle.has_value();
}

void Drive::shutdown_listener() noexcept {
    std::lock_guard lock(listener_mutex);
    if (!listener_handle) return;
    (void)raise_stop_flag();
    auto running = std::move(*listener_handle);
    listener_handle.reset();
    // Once the end is marked little is left of the body, so the join is short. A detached thread
    // goes on with its own copies and shares, not with the Drive.
    if (running.end->wait_for(listener_teardown_limit)) {
        running.thread.join();
        core::drive_log().info("[{}] 监听线程已正常退出", vendor_name);
    } else {
        running.thread.detach();
        core::drive_log().warn("[{}] 监听线程 3s 未退出（WaitForDevEvent 可能卡死），detach 线程", vendor_name);
    }
}

}  // namespace vekta
