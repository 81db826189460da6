#pragma once
// A wake-up that any thread may give and one coroutine awaits, with an optional deadline. A wake
// given while nobody waits is kept (one at most), so none is lost between a check and the wait.
// A coroutine that waits on several sources (a bus, a watch, a frame slot) has each of them wake
// it, then looks at all of them: nothing is taken from a source that lost the race.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/parked_handler.hpp"

namespace talv::async {

class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // The waiting coroutine resumes on `executor`'s threads.
    static std::shared_ptr<Waker> create(boost::asio::any_io_executor executor);

    // From any thread, also while nobody waits.
    void wake();
    // As wake(), but a waiter that waits on an executor this thread is running resumes here, inside
    // this call, up to its next wait. For a caller that holds no lock and hands the waiter the next
    // step, so that step queues nothing (a queued step wakes another thread of the runtime).
    void wake_here();

    // True when woken (or a wake was pending), false when the deadline passed first. One waiter at a time.
    boost::asio::awaitable<bool> wait(Deadline deadline = std::nullopt);

private:
    using Waiter = ParkedHandler<void(bool)>;
    struct Slot {
        std::optional<Waiter> waiter;
    };

    explicit Waker(boost::asio::any_io_executor executor) : m_timer(std::move(executor)) {}
    enum class Resume { Deferred, Here };
    static void resume(Waiter waiter, bool woken, Resume how = Resume::Deferred);
    void wake(Resume how);

    std::mutex m_mutex;
    boost::asio::steady_timer m_timer;  // touched only under m_mutex
    std::weak_ptr<Slot> m_slot;         // owned by the timer's pending wait
    Deadline m_armed_for;               // the deadline of that wait
    bool m_woken = false;
};

}  // namespace talv::async
