#pragma once
// An unbounded many-sender, one-receiver channel for operating-system threads: a send never waits
// (from a thread or a coroutine alike), the receiver blocks, with or without a time limit. The last
// sender gone means "disconnected" once the values already sent are taken; the receiver gone makes
// every later send fail and releases the values still queued, at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace talv::async {

// A refused send: the value comes back to its sender.
template <class T>
struct SendError {
    T value;
    static constexpr std::string_view text = "sending on a closed channel";
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Disconnected;
    std::optional<T> value;  // set exactly when status is Value
};

namespace detail {

template <class T>
struct ThreadChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class ThreadSender {
public:
    ThreadSender() = default;
    explicit ThreadSender(std::shared_ptr<detail::ThreadChannelState<T>> state) : m_state(std::move(state)) {
        if (m_state) acquire();
    }
    ThreadSender(const ThreadSender& other) : m_state(other.m_state) {
        if (m_state) acquire();
    }
    ThreadSender(ThreadSender&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    ThreadSender& operator=(ThreadSender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~ThreadSender() { release(); }

    // Queues the value without waiting; the value comes back when the receiver is gone (or this
    // sender is empty).
    tl::expected<void, SendError<T>> send(T value) const {
        if (!m_state) return tl::unexpected(SendError<T>{std::move(value)});
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_gone) return tl::unexpected(SendError<T>{std::move(value)});
            m_state->queue.push_back(std::move(value));
        }
        m_state->arrived.notify_one();
        return {};
    }

    explicit operator bool() const { return m_state != nullptr; }
    // Whether two senders feed one channel.
    bool same_channel(const ThreadSender& other) const { return m_state == other.m_state; }

private:
    void acquire() {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void release() noexcept {
        auto state = std::exchange(m_state, nullptr);
        if (!state) return;
        bool last = false;
        {
            std::lock_guard lock(state->mutex);
            last = --state->senders == 0;
        }
        if (last) state->arrived.notify_all();
    }

    std::shared_ptr<detail::ThreadChannelState<T>> m_state;
};

template <class T>
class ThreadReceiver {
public:
    ThreadReceiver() = default;
    explicit ThreadReceiver(std::shared_ptr<detail::ThreadChannelState<T>> state) : m_state(std::move(state)) {}
    ThreadReceiver(ThreadReceiver&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    ThreadReceiver(const ThreadReceiver&) = delete;
    ThreadReceiver& operator=(const ThreadReceiver&) = delete;
    ~ThreadReceiver() { close(); }

    // Blocks until a value arrives; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take(lock);
    }

    // Blocks for at most `limit`: a value, Timeout, or Disconnected (every sender gone, queue empty).
    template <class Rep, class Period>
    RecvResult<T> recv_for(std::chrono::duration<Rep, Period> limit) {
        if (!m_state) return {};
        std::unique_lock lock(m_state->mutex);
        const bool ready = m_state->arrived.wait_for(
            lock, limit, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (!ready) return {RecvStatus::Timeout, std::nullopt};
        auto value = take(lock);
        if (!value) return {};
        return {RecvStatus::Value, std::move(value)};
    }

    // A value already queued, without waiting.
    std::optional<T> try_recv() {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        return take(lock);
    }

    explicit operator bool() const { return m_state != nullptr; }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_state->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return value;
    }

    // Refuses later sends and releases what is still queued (outside the lock: releasing a value
    // may run code of its own, such as closing a reply channel).
    void close() noexcept {
        auto state = std::exchange(m_state, nullptr);
        if (!state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
            dropped.swap(state->queue);
        }
    }

    std::shared_ptr<detail::ThreadChannelState<T>> m_state;
};

// A new unbounded channel: one sender (copy it for more producers) and its receiver.
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> make_thread_channel() {
    auto state = std::make_shared<detail::ThreadChannelState<T>>();
    return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace talv::async
