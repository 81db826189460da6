#pragma once
// A stop raised once (the program shutting down) that every wait watching it sees at once: a flag
// to look at, a notice, and pauses that end the moment it is raised. Any thread may raise it.

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "async/notices.hpp"

namespace talv::async {

class StopSignal {
public:
    void raise();
    bool raised() const { return m_raised.load(); }
    // Runs `notice` when the stop is raised (at once, on this thread, when it is raised already),
    // until the handle goes; it may run twice when the stop comes while it is being subscribed.
    [[nodiscard]] Notices::Handle on_raise(std::function<void()> notice);
    // Waits `delay`, or until the stop is raised; true when it is raised.
    boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration delay);

private:
    std::atomic<bool> m_raised{false};
    Notices m_notices;
};

}  // namespace talv::async
