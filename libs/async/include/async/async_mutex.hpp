#pragma once
// An asynchronous mutex and a value guarded by one. Waiting for the lock suspends the coroutine
// instead of blocking its thread, so a holder may await (a send, a dialog) while others queue.
// It needs no executor of its own: a waiter resumes on its own executor, in arrival order.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/parked_handler.hpp"

namespace talv::async {

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Holds the lock when it returns: at once when it is free, else after suspending until it is
    // handed over. Pair with unlock(), or use Locked<T>.
    boost::asio::awaitable<void> lock();
    // Takes the lock when it is free at once; never waits.
    bool try_lock();
    // Hands the lock to the longest waiter, or frees it.
    void unlock();

private:
    std::mutex m_state;
    bool m_locked = false;
    std::deque<ParkedHandler<void()>> m_waiters;
};

// A value reachable only while its asynchronous mutex is held.
template <class T>
class Locked {
public:
    class Guard {
    public:
        explicit Guard(Locked* owner) : m_owner(owner) {}
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner != nullptr) m_owner->m_mutex.unlock();
        }
        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        Locked* m_owner;
    };

    Locked() = default;
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : m_value(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Guard> lock() {
        co_await m_mutex.lock();
        co_return Guard(this);
    }

    // For code outside the runtime (tests, start-up): a guard when the lock is free, else nothing.
    std::optional<Guard> try_lock() {
        if (!m_mutex.try_lock()) return std::nullopt;
        return std::optional<Guard>(std::in_place, this);
    }

private:
    AsyncMutex m_mutex;
    T m_value{};
};

}  // namespace talv::async
