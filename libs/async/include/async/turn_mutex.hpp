#pragma once
// An asynchronous mutex that parties share in turns. Each waiter names its party; when the lock is
// freed, the party that has waited longest since its last turn ended (a party without one since it
// began waiting counts from its oldest waiter's arrival) takes it next, and a party's own waiters
// keep their arrival order. So a party that keeps asking holds every other back by at most one turn.
// A waiter whose wait is cancelled leaves the queue. Any thread may lock and unlock; a waiter resumes
// on its own executor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace talv::async {

class TurnMutex {
public:
    TurnMutex();
    TurnMutex(const TurnMutex&) = delete;
    TurnMutex& operator=(const TurnMutex&) = delete;

    // True when the lock is held for `party`: at once when it is free, else once the party's turn
    // comes. False when the wait was cancelled first (through the awaiting operation's cancellation
    // slot): nothing is held and the waiter has left the queue.
    boost::asio::awaitable<bool> lock(std::string party);
    // Ends the holder's turn and hands the lock to the next party's first waiter, or frees it.
    void unlock();
    // How many wait for the lock (the holder not counted).
    std::size_t waiting() const;

private:
    struct Waiter {
        std::uint64_t ticket;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(bool)> handler;
    };
    struct Party {
        std::deque<Waiter> waiters;
        std::uint64_t turn_ended = 0;  // the tick its last turn ended at while it had waiters
    };
    struct State {
        mutable std::mutex mutex;
        bool locked = false;
        std::string holder;
        std::map<std::string, Party> parties;  // only parties that have waiters
        std::uint64_t clock = 0;               // ticks at every arrival and every turn's end
        std::size_t waiting = 0;
    };
    static void cancel(const std::shared_ptr<State>& state, const std::string& party, std::uint64_t ticket);

    std::shared_ptr<State> m_state;
};

}  // namespace talv::async
