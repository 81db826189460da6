#pragma once
// A single-value watch: senders replace the value, receivers learn that it changed and read the
// latest one. A receiver counts the value held when it subscribed as already seen. Safe across
// threads and coroutines, like the event bus; a receiver's change callback is a change notice
// (async/notices.hpp) and keeps its promises.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/notices.hpp"
#include "async/waker.hpp"

namespace talv::async {

namespace detail {

template <class T>
struct WatchState {
    struct Slot {
        std::uint64_t seen = 0;
    };

    explicit WatchState(T initial) : value(std::move(initial)) {}

    // After a change made under the lock, outside it.
    void tell() {
        changes.notify();
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::list<Slot> slots;
    Notices changes;  // the receivers' change callbacks
};

template <class T>
struct WatchSenderToken {
    explicit WatchSenderToken(std::shared_ptr<WatchState<T>> s) : state(std::move(s)) {
        std::lock_guard lock(state->mutex);
        ++state->senders;
    }
    ~WatchSenderToken() {
        bool last = false;
        {
            std::lock_guard lock(state->mutex);
            last = --state->senders == 0;
        }
        if (last) state->tell();
    }
    WatchSenderToken(const WatchSenderToken&) = delete;
    WatchSenderToken& operator=(const WatchSenderToken&) = delete;
    std::shared_ptr<WatchState<T>> state;
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        m_slot = m_state->slots.insert(m_state->slots.end(), typename detail::WatchState<T>::Slot{m_state->version});
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_slot(other.m_slot), m_notice(std::move(other.m_notice)) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            m_state = std::exchange(other.m_state, nullptr);
            m_slot = other.m_slot;
            m_notice = std::move(other.m_notice);
        }
        return *this;
    }
    ~WatchReceiver() { leave(); }

    // A value this receiver has not seen yet.
    bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_slot->seen != m_state->version;
    }
    // Every sender is gone: no change can come any more.
    bool closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0;
    }

    // The current value, marked as seen.
    T borrow_and_update() {
        std::lock_guard lock(m_state->mutex);
        m_slot->seen = m_state->version;
        return m_state->value;
    }

    // Waits until an unseen value is there (true) or every sender is gone (false); marks nothing.
    boost::asio::awaitable<bool> changed() {
        auto waker = Waker::create(co_await boost::asio::this_coro::executor);
        on_change([waker] { waker->wake(); });
        while (true) {
            bool changed = false, over = false;
            {
                std::lock_guard lock(m_state->mutex);
                changed = m_slot->seen != m_state->version;
                over = changed || m_state->senders == 0;
            }
            if (over) {
                m_notice.reset();
                co_return changed;
            }
            co_await waker->wait();
        }
    }

    // Blocks the calling thread for at most `limit`; true when an unseen value is there.
    bool wait_changed_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, limit, [&] { return m_slot->seen != m_state->version || m_state->senders == 0; }) &&
               m_slot->seen != m_state->version;
    }

    // `callback` runs on the sending thread, outside the watch's lock, at every change and when the
    // last sender goes, and here at once when a change is not seen yet or no sender is left (so it
    // may run twice for one change); it must only hand the news on. Replaces the previous callback,
    // which is never called once this returns, nor after the receiver is gone; an empty one: none.
    void on_change(std::function<void()> callback) {
        m_notice.reset();
        if (!callback) return;
        m_notice = m_state->changes.subscribe(callback);
        bool now = false;
        {
            std::lock_guard lock(m_state->mutex);
            now = m_slot->seen != m_state->version || m_state->senders == 0;
        }
        if (now) callback();
    }

private:
    void leave() {
        m_notice.reset();
        if (auto state = std::exchange(m_state, nullptr)) {
            std::lock_guard lock(state->mutex);
            state->slots.erase(m_slot);
        }
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    typename std::list<typename detail::WatchState<T>::Slot>::iterator m_slot{};
    Notices::Handle m_notice;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchSenderToken<T>> token) : m_token(std::move(token)) {}

    // Replaces the value and wakes every receiver; returns how many there are (the value is kept
    // for later subscribers also when there is none).
    std::size_t send(T value) const {
        auto& state = *m_token->state;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state.mutex);
            state.value = std::move(value);
            ++state.version;
            receivers = state.slots.size();
        }
        state.tell();
        return receivers;
    }

    T borrow() const {
        std::lock_guard lock(m_token->state->mutex);
        return m_token->state->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_token->state); }

    explicit operator bool() const { return m_token != nullptr; }

private:
    std::shared_ptr<detail::WatchSenderToken<T>> m_token;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    auto token = std::make_shared<detail::WatchSenderToken<T>>(state);
    return {WatchSender<T>(std::move(token)), WatchReceiver<T>(state)};
}

}  // namespace talv::async
