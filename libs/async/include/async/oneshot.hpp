#pragma once
// A one-shot channel: one sender delivers at most one value to one receiver. Dropping the sender
// without sending closes the channel, which the receiver sees as "closed without a value". The
// receiver's wait resumes on the receiver's own executor and honours cancellation (a time limit
// raced against it with a timer), so neither side needs an executor of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/deadlines.hpp"
#include "async/parked_handler.hpp"

namespace talv::async {

enum class OneshotStatus { Value, Closed, Cancelled };

template <class T>
struct OneshotResult {
    OneshotStatus status = OneshotStatus::Closed;
    std::optional<T> value;  // set exactly when status is Value
};

namespace detail {

template <class T>
class OneshotState {
public:
    using Handler = ParkedHandler<void(OneshotResult<T>)>;

    // How a waiter resumes: deferred to its executor, or here when this thread runs that executor.
    enum class Resume { Deferred, Here };

    void deliver(std::optional<T> value, Resume how = Resume::Deferred) {
        std::unique_lock lock(m_mutex);
        if (m_done) return;
        m_done = true;
        // The sender is done: nobody listens for the receiver's leaving any more.
        auto gone = std::exchange(m_on_receiver_closed, nullptr);
        OneshotResult<T> result;
        result.status = value ? OneshotStatus::Value : OneshotStatus::Closed;
        result.value = std::move(value);
        if (m_waiter) {
            auto handler = std::move(*m_waiter);
            m_waiter.reset();
            lock.unlock();
            complete(std::move(handler), std::move(result), how);
            return;
        }
        m_ready = std::move(result);
        lock.unlock();  // the listener's captures go outside the lock
    }

    // `arm`, when given, is called with the wait's number once the waiter is in place, under the
    // lock, for a deadline that ends this wait (and no later one) through expire().
    template <class ConcreteHandler>
    void wait(ConcreteHandler&& concrete, const std::function<void(std::uint64_t)>& arm = {}) {
        Handler handler(std::move(concrete));
        std::unique_lock lock(m_mutex);
        if (m_ready) {
            auto result = std::move(*m_ready);
            m_ready.reset();
            lock.unlock();
            complete(std::move(handler), std::move(result));
            return;
        }
        if (m_taken) {
            lock.unlock();
            complete(std::move(handler), OneshotResult<T>{OneshotStatus::Closed, std::nullopt});
            return;
        }
        if (std::exchange(m_interrupted, false)) {
            lock.unlock();
            complete(std::move(handler), OneshotResult<T>{OneshotStatus::Cancelled, std::nullopt});
            return;
        }
        m_waiter.emplace(std::move(handler));
        const auto wait_number = ++m_wait_number;
        if (arm) arm(wait_number);
        m_waiter->on_cancel([weak = std::weak_ptr<OneshotState>(m_self)](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_wait();
        });
    }

    void mark_taken() {
        std::lock_guard lock(m_mutex);
        m_taken = true;
    }

    void close_receiver() {
        std::function<void()> gone;
        {
            std::lock_guard lock(m_mutex);
            m_receiver_closed = true;
            gone = std::exchange(m_on_receiver_closed, nullptr);
        }
        if (gone) gone();
    }

    // `gone` runs once, when the receiver withdraws (at once when it has), unless a value or the
    // closing is sent first; outside the lock, on the withdrawing thread.
    void on_receiver_closed(std::function<void()> gone) {
        {
            std::lock_guard lock(m_mutex);
            if (m_done) return;
            if (!m_receiver_closed) {
                m_on_receiver_closed = std::move(gone);
                return;
            }
        }
        gone();
    }

    bool receiver_closed() {
        std::lock_guard lock(m_mutex);
        return m_receiver_closed;
    }

    // Ends wait number `wait_number` as Cancelled if it still waits.
    void expire(std::uint64_t wait_number) { cancel_wait(wait_number); }

    // Ends the wait in progress as Cancelled, or the next one when none is in progress.
    void interrupt() {
        std::unique_lock lock(m_mutex);
        if (!m_waiter) {
            m_interrupted = true;
            return;
        }
        auto handler = std::move(*m_waiter);
        m_waiter.reset();
        lock.unlock();
        complete(std::move(handler), OneshotResult<T>{OneshotStatus::Cancelled, std::nullopt});
    }

    std::weak_ptr<OneshotState> m_self;

private:
    // The current wait, or only wait number `wait_number` when given.
    void cancel_wait(std::optional<std::uint64_t> wait_number = std::nullopt) {
        std::unique_lock lock(m_mutex);
        if (!m_waiter || (wait_number && *wait_number != m_wait_number)) return;
        auto handler = std::move(*m_waiter);
        m_waiter.reset();
        lock.unlock();
        // A later value is still kept: a second wait after a time-out can pick it up.
        complete(std::move(handler), OneshotResult<T>{OneshotStatus::Cancelled, std::nullopt});
    }

    // Deferred to the waiter's own executor unless `how` says here: it resumes where it waited.
    static void complete(Handler handler, OneshotResult<T> result, Resume how = Resume::Deferred) {
        if (how == Resume::Here) {
            std::move(handler).complete_here(std::move(result));
            return;
        }
        std::move(handler).complete(std::move(result));
    }

    std::mutex m_mutex;
    bool m_done = false;
    bool m_taken = false;
    bool m_receiver_closed = false;
    bool m_interrupted = false;  // an interrupt given while no wait was in progress, for the next one
    std::function<void()> m_on_receiver_closed;
    std::optional<OneshotResult<T>> m_ready;
    std::optional<Handler> m_waiter;
    std::uint64_t m_wait_number = 0;  // of the latest wait
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; a second send, or a send on an empty sender, does nothing.
    void send(T value) {
        if (auto state = std::exchange(m_state, nullptr)) state->deliver(std::move(value));
    }
    // As send(), but a receiver that waits on an executor this thread is running resumes here,
    // inside this call, up to its next wait: for a sender that holds no lock and has nothing left
    // to do first, so the receiver's step queues nothing (a queued step wakes another thread).
    void send_here(T value) {
        if (auto state = std::exchange(m_state, nullptr)) state->deliver(std::move(value), detail::OneshotState<T>::Resume::Here);
    }
    explicit operator bool() const { return m_state != nullptr; }
    // The receiver withdrew (its asker is gone): whatever is sent now goes nowhere.
    bool is_closed() const { return m_state != nullptr && m_state->receiver_closed(); }
    // `gone` runs once when the receiver withdraws, on the thread that withdraws it (at once, here,
    // when it has already); never after a send or once this sender is dropped.
    void on_receiver_closed(std::function<void()> gone) {
        if (m_state) m_state->on_receiver_closed(std::move(gone));
    }

private:
    void close() {
        if (auto state = std::exchange(m_state, nullptr)) state->deliver(std::nullopt);
    }
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

    // Waits for the value or the closing. Cancelled only through the awaiting operation's
    // cancellation slot or by interrupt(); after Value or Closed every further wait reports Closed.
    boost::asio::awaitable<OneshotResult<T>> receive() {
        auto state = m_state;
        if (!state) co_return OneshotResult<T>{OneshotStatus::Closed, std::nullopt};
        // Operation built before the co_await: temporaries inside a co_await expression are not
        // reliably destroyed once by every compiler this builds with.
        auto initiation = [state](auto handler) { state->wait(std::move(handler)); };
        auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(OneshotResult<T>)>(
            std::move(initiation), boost::asio::use_awaitable);
        auto result = co_await std::move(operation);
        if (result.status != OneshotStatus::Cancelled) state->mark_taken();
        co_return result;
    }

    // receive() with a deadline: nothing when `deadline` passed first or interrupt() came (a value
    // sent after that is kept for a later wait). The waiter resumes once, when the value, the
    // closing, the deadline or an interrupt comes; the deadline is kept by the context's Deadlines, so one that is not reached leaves no
    // cancelled timer behind.
    boost::asio::awaitable<std::optional<OneshotResult<T>>> receive_before(boost::asio::steady_timer::time_point deadline) {
        auto state = m_state;
        if (!state) co_return OneshotResult<T>{OneshotStatus::Closed, std::nullopt};
        const auto executor = co_await boost::asio::this_coro::executor;
        auto& deadlines = Deadlines::of(executor);
        std::optional<Deadlines::Key> key;
        std::function<void(std::uint64_t)> arm;
        if (deadline != boost::asio::steady_timer::time_point::max()) {
            arm = [&](std::uint64_t wait_number) {
                key = deadlines.add(executor, deadline, [weak = std::weak_ptr<detail::OneshotState<T>>(state), wait_number] {
                    if (auto self = weak.lock()) self->expire(wait_number);
                });
            };
        }
        auto initiation = [state, &arm](auto handler) { state->wait(std::move(handler), arm); };
        auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(OneshotResult<T>)>(
            std::move(initiation), boost::asio::use_awaitable);
        auto result = co_await std::move(operation);
        if (key) deadlines.remove(*key);
        if (result.status == OneshotStatus::Cancelled) co_return std::nullopt;
        state->mark_taken();
        co_return std::optional<OneshotResult<T>>(std::move(result));
    }

    // Withdraws the wait for good: the sender sees is_closed() from now on.
    void close() {
        if (m_state) m_state->close_receiver();
    }

    // From any thread: ends the wait in progress as its deadline would (receive() reports
    // Cancelled, receive_before() nothing), or the next wait when none is in progress, so that the
    // waiter looks at something else; a value sent stays for the wait after.
    void interrupt() const {
        if (m_state) m_state->interrupt();
    }

private:
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    state->m_self = state;
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace talv::async
