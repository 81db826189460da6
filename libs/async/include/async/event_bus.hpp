#pragma once
// A broadcast channel: every value sent reaches every receiver subscribed before it was sent, in
// the order sent. The bus keeps the last `capacity` values; a receiver that falls further behind
// learns how many it missed (Lagged) and goes on with the oldest value still held. Once every
// sender is gone, a receiver gets Closed after the values still waiting for it.
//
// Safe across threads and coroutines: device threads send from their own threads, connections
// receive in their tasks (through `recv`, or `try_recv` after the ready callback has woken them).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/waker.hpp"

namespace talv::async {

enum class BusStatus { Value, Lagged, Closed, Empty };

template <class T>
struct BusMessage {
    BusStatus status = BusStatus::Empty;
    std::optional<T> value;   // with Value
    std::uint64_t missed = 0;  // with Lagged
};

namespace detail {

template <class T>
struct BusState {
    struct Slot {
        std::uint64_t next = 0;
        std::function<void()> on_ready;
    };

    explicit BusState(std::size_t c) : capacity(c) {}

    // Under the lock: tells every receiver that something happened.
    void notify_all() {
        for (auto& slot : slots) {
            if (slot.on_ready) slot.on_ready();
        }
        changed.notify_all();
    }

    BusMessage<T> take(Slot& slot) {
        const std::uint64_t oldest = values.empty() ? next_seq : next_seq - values.size();
        if (slot.next < oldest) {
            const std::uint64_t missed = oldest - slot.next;
            slot.next = oldest;
            return {BusStatus::Lagged, std::nullopt, missed};
        }
        if (slot.next < next_seq) {
            auto value = values[static_cast<std::size_t>(slot.next - oldest)];
            ++slot.next;
            return {BusStatus::Value, std::move(value), 0};
        }
        return {senders == 0 ? BusStatus::Closed : BusStatus::Empty, std::nullopt, 0};
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> values;  // the last `capacity` values, the newest at the back
    std::uint64_t next_seq = 0;
    std::size_t senders = 0;
    std::list<Slot> slots;
};

// Shared by the copies of one bus's sender: the last copy gone closes the bus.
template <class T>
struct BusSenderToken {
    explicit BusSenderToken(std::shared_ptr<BusState<T>> s) : state(std::move(s)) {
        std::lock_guard lock(state->mutex);
        ++state->senders;
    }
    ~BusSenderToken() {
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->notify_all();
    }
    BusSenderToken(const BusSenderToken&) = delete;
    BusSenderToken& operator=(const BusSenderToken&) = delete;
    std::shared_ptr<BusState<T>> state;
};

}  // namespace detail

template <class T>
class EventReceiver {
public:
    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<detail::BusState<T>> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        m_slot = m_state->slots.insert(m_state->slots.end(), typename detail::BusState<T>::Slot{m_state->next_seq, {}});
    }
    EventReceiver(EventReceiver&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_slot(other.m_slot) {}
    EventReceiver& operator=(EventReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            m_state = std::exchange(other.m_state, nullptr);
            m_slot = other.m_slot;
        }
        return *this;
    }
    ~EventReceiver() { leave(); }

    // The next message without waiting: Empty when nothing is there yet.
    BusMessage<T> try_recv() {
        if (!m_state) return {BusStatus::Closed, std::nullopt, 0};
        std::lock_guard lock(m_state->mutex);
        return m_state->take(*m_slot);
    }

    // Blocks the calling thread for at most `limit`; Empty when it passed.
    BusMessage<T> recv_for(std::chrono::milliseconds limit) {
        if (!m_state) return {BusStatus::Closed, std::nullopt, 0};
        std::unique_lock lock(m_state->mutex);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto message = m_state->take(*m_slot);
            if (message.status != BusStatus::Empty) return message;
            if (m_state->changed.wait_until(lock, deadline) == std::cv_status::timeout) return m_state->take(*m_slot);
        }
    }

    // Waits in a coroutine for the next message (never Empty). Uses the ready callback meanwhile.
    boost::asio::awaitable<BusMessage<T>> recv() {
        auto waker = Waker::create(co_await boost::asio::this_coro::executor);
        on_ready([waker] { waker->wake(); });
        while (true) {
            auto message = try_recv();
            if (message.status != BusStatus::Empty) {
                on_ready({});
                co_return message;
            }
            co_await waker->wait();
        }
    }

    // `callback` runs on the sending thread, under the bus's lock, whenever a value arrives or the
    // bus closes; it must only hand the news on (wake a waiter). Replaces the previous callback.
    void on_ready(std::function<void()> callback) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_slot->on_ready = std::move(callback);
        if (m_slot->on_ready && (m_slot->next < m_state->next_seq || m_state->senders == 0)) m_slot->on_ready();
    }

    explicit operator bool() const { return m_state != nullptr; }

private:
    void leave() {
        if (auto state = std::exchange(m_state, nullptr)) {
            std::lock_guard lock(state->mutex);
            state->slots.erase(m_slot);
        }
    }

    std::shared_ptr<detail::BusState<T>> m_state;
    typename std::list<typename detail::BusState<T>::Slot>::iterator m_slot{};
};

template <class T>
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<detail::BusSenderToken<T>> token) : m_token(std::move(token)) {}

    // Publishes to every current receiver and returns how many there are; with none the value is dropped.
    std::size_t send(T value) const {
        if (!m_token) return 0;
        auto& state = *m_token->state;
        std::lock_guard lock(state.mutex);
        if (state.slots.empty()) return 0;
        state.values.push_back(std::move(value));
        if (state.values.size() > state.capacity) state.values.pop_front();
        ++state.next_seq;
        state.notify_all();
        return state.slots.size();
    }

    // A receiver that sees the values sent from now on.
    EventReceiver<T> subscribe() const { return EventReceiver<T>(m_token->state); }

    std::size_t receiver_count() const {
        std::lock_guard lock(m_token->state->mutex);
        return m_token->state->slots.size();
    }

    explicit operator bool() const { return m_token != nullptr; }

private:
    std::shared_ptr<detail::BusSenderToken<T>> m_token;
};

inline constexpr std::size_t kEventBusCapacity = 256;

template <class T>
std::pair<EventSender<T>, EventReceiver<T>> make_event_bus(std::size_t capacity = kEventBusCapacity) {
    auto state = std::make_shared<detail::BusState<T>>(capacity);
    auto token = std::make_shared<detail::BusSenderToken<T>>(state);
    return {EventSender<T>(std::move(token)), EventReceiver<T>(state)};
}

}  // namespace talv::async
