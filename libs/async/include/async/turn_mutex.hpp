#pragma once
// An asynchronous mutex that parties share in turns. Each waiter names its party; when the lock is
// freed, the party that has waited longest since its last turn ended (a party without one since it
// began waiting counts from its oldest waiter's arrival) takes it next, and a party's own waiters
// keep their arrival order. So a party that keeps asking holds every other back by at most one turn.
//
// What it promises:
// - A waiter whose wait is cancelled (through the awaiting operation's cancellation slot: its
//   caller gone, its time limit) leaves the queue wherever it stands in it, and every other waiter
//   keeps its place.
// - A cancellation that comes once the lock has been handed to the waiter changes nothing: it holds
//   the lock and must unlock, as any holder does. The awaiting coroutine can tell by its own
//   cancellation state.
// - A waiter is resumed exactly once, on its own executor, never inside the call that frees,
//   dismisses or cancels it; nothing of its wait (no cancellation handler) is left once it resumed.
// Any thread may lock, unlock and dismiss.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/parked_handler.hpp"

namespace talv::async {

class TurnMutex {
public:
    // How a wait for the lock ended.
    enum class Outcome {
        Held,       // the lock is held for the party
        Cancelled,  // the wait was cancelled first: nothing is held, the waiter has left the queue
        Dismissed,  // dismiss() sent the party's waiters away: nothing is held
    };
    struct Turn {
        Outcome outcome = Outcome::Cancelled;
        explicit operator bool() const { return outcome == Outcome::Held; }
    };

    TurnMutex();
    TurnMutex(const TurnMutex&) = delete;
    TurnMutex& operator=(const TurnMutex&) = delete;

    // Held at once when the lock is free, else once the party's turn comes; or the wait ended
    // otherwise (Cancelled, Dismissed).
    boost::asio::awaitable<Turn> lock(std::string party);
    // Ends the holder's turn and hands the lock to the next party's first waiter, or frees it.
    void unlock();
    // Every waiter of `party` waiting now is sent away (Dismissed); later ones wait as usual. The
    // holder keeps the lock. How many were sent away.
    std::size_t dismiss(const std::string& party);
    // How many wait for the lock (the holder not counted).
    std::size_t waiting() const;

private:
    struct Waiter {
        std::uint64_t ticket;
        ParkedHandler<void(Turn)> handler;
    };
    struct Party {
        // A list: a waiter leaving from its middle moves none of the others.
        std::list<Waiter> waiters;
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
