#include "async/turn_mutex.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::async {
namespace asio = boost::asio;

namespace {

void resume(asio::any_io_executor executor, asio::any_completion_handler<void(bool)> handler, bool held) {
    // Deferred: from a thread of the waiter's runtime the waiter runs next on that thread.
    asio::defer(executor, [handler = std::move(handler), held]() mutable { std::move(handler)(held); });
}

}  // namespace

TurnMutex::TurnMutex() : m_state(std::make_shared<State>()) {}

asio::awaitable<bool> TurnMutex::lock(std::string party) {
    {
        // A free lock is taken on the spot, with no trip through the executor's queue.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->locked) {
            m_state->locked = true;
            m_state->holder = std::move(party);
            co_return true;
        }
    }
    // Named before the co_await: GCC 12 destroys a lambda temporary inside a co_await expression
    // twice (harmless for this capture, fatal for ones that own something).
    auto initiation = [state = m_state, party = std::move(party)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(state->mutex);
        if (!state->locked) {
            // Freed between the first look and now.
            state->locked = true;
            state->holder = party;
            lock.unlock();
            resume(std::move(executor), asio::any_completion_handler<void(bool)>(std::move(handler)), true);
            return;
        }
        const auto ticket = ++state->clock;
        state->parties[party].waiters.push_back(
            Waiter{ticket, std::move(executor), asio::any_completion_handler<void(bool)>(std::move(handler))});
        ++state->waiting;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), party, ticket](asio::cancellation_type) {
                if (auto alive = weak.lock()) cancel(alive, party, ticket);
            });
        }
    };
    auto operation =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(operation);
}

void TurnMutex::cancel(const std::shared_ptr<State>& state, const std::string& party, std::uint64_t ticket) {
    std::unique_lock lock(state->mutex);
    const auto found = state->parties.find(party);
    if (found == state->parties.end()) return;
    auto& waiters = found->second.waiters;
    const auto waiter =
        std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    // Granted already: the handover stands, and the holder unlocks.
    if (waiter == waiters.end()) return;
    auto left = std::move(*waiter);
    waiters.erase(waiter);
    --state->waiting;
    if (waiters.empty()) state->parties.erase(found);
    lock.unlock();
    resume(std::move(left.executor), std::move(left.handler), false);
}

void TurnMutex::unlock() {
    std::unique_lock lock(m_state->mutex);
    const auto ended = ++m_state->clock;
    if (const auto holder = m_state->parties.find(m_state->holder); holder != m_state->parties.end()) {
        holder->second.turn_ended = ended;
    }
    // The party waiting since the earliest tick: its oldest waiter's arrival or its last turn's end.
    auto next = m_state->parties.end();
    std::uint64_t next_since = 0;
    for (auto party = m_state->parties.begin(); party != m_state->parties.end(); ++party) {
        const auto since = std::max(party->second.waiters.front().ticket, party->second.turn_ended);
        if (next == m_state->parties.end() || since < next_since) {
            next = party;
            next_since = since;
        }
    }
    if (next == m_state->parties.end()) {
        m_state->locked = false;
        m_state->holder.clear();
        return;
    }
    // Ownership passes straight to the next waiter: the lock stays taken, nobody can slip in.
    auto waiter = std::move(next->second.waiters.front());
    next->second.waiters.pop_front();
    --m_state->waiting;
    m_state->holder = next->first;
    if (next->second.waiters.empty()) m_state->parties.erase(next);
    lock.unlock();
    resume(std::move(waiter.executor), std::move(waiter.handler), true);
}

std::size_t TurnMutex::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

}  // namespace talv::async
