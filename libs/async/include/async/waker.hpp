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

namespace talv::async {

class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // The waiting coroutine resumes on `executor`'s threads.
    static std::shared_ptr<Waker> create(boost::asio::any_io_executor executor);

    // From any thread, also while nobody waits.
    void wake();

    // True when woken (or a wake was pending), false when the deadline passed first. One waiter at a time.
    boost::asio::awaitable<bool> wait(Deadline deadline = std::nullopt);

private:
    explicit Waker(boost::asio::any_io_executor executor) : m_timer(std::move(executor)) {}

    std::mutex m_mutex;
    boost::asio::steady_timer m_timer;  // touched only under m_mutex
    bool m_woken = false;
    bool m_waiting = false;
};

}  // namespace talv::async
