#pragma once
// The completion handler of a coroutine that waits inside one of our primitives (a mutex, a
// one-shot, a waker) until another thread completes it, with the executor it resumes on.
//
// It holds the handler as Boost 1.81's any_completion_handler safely holds one:
// - it is moved only by construction: that version's move assignment wraps the handler again
//   instead of moving it, and recurses without end; a container that shifts its elements (a
//   deque's erase from the middle) would call it, so there is none;
// - a cancellation handler goes into the wrapper's own slot, chained behind the waiter's: the
//   wrapper keeps its cancellation state in the waiter's slot, and assigning that slot directly
//   would free the state under the wrapper;
// - completing it clears that cancellation handler first, on the waiter's executor, where the
//   cancellations of the waiter's operation are emitted, so no stale handler outlives the wait.

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>

namespace talv::async {

template <class Signature>
class ParkedHandler;

template <class... Args>
class ParkedHandler<void(Args...)> {
public:
    // Parks `handler`; it resumes on its associated executor, else on `fallback`.
    template <class Handler>
    explicit ParkedHandler(Handler&& handler, const boost::asio::any_io_executor& fallback = {})
        : m_executor(boost::asio::get_associated_executor(handler, fallback)), m_handler(std::forward<Handler>(handler)) {}
    ParkedHandler(ParkedHandler&&) noexcept = default;
    ParkedHandler& operator=(ParkedHandler&&) = delete;
    ParkedHandler(const ParkedHandler&) = delete;
    ParkedHandler& operator=(const ParkedHandler&) = delete;

    // `on_cancel(type)` runs when the waiter's operation is cancelled, on the thread that emits
    // the cancellation, until the handler is completed. Nothing when the waiter cannot be cancelled.
    template <class OnCancel>
    void on_cancel(OnCancel&& on_cancel) {
        auto slot = m_handler.get_cancellation_slot();
        if (slot.is_connected()) slot.assign(std::forward<OnCancel>(on_cancel));
    }

    // Resumes the waiter with `args`, never inside this call: from a thread of the waiter's
    // runtime it runs next on that thread, with no other thread woken for it. The one way to
    // complete from inside an on_cancel handler, which the completion destroys.
    void complete(Args... args) && { boost::asio::defer(m_executor, step(std::move(args)...)); }

    // Resumes the waiter with `args` inside this call when this thread runs its executor (up to its
    // next wait), else as complete() does. For a caller that holds no lock and hands the waiter
    // the next step; never from inside an on_cancel handler.
    void complete_here(Args... args) && { boost::asio::dispatch(m_executor, step(std::move(args)...)); }

private:
    auto step(Args... args) {
        return [handler = std::move(m_handler), ... args = std::move(args)]() mutable {
            handler.get_cancellation_slot().clear();
            std::move(handler)(std::move(args)...);
        };
    }

    boost::asio::any_io_executor m_executor;
    boost::asio::any_completion_handler<void(Args...)> m_handler;
};

}  // namespace talv::async
