#include "async/turn_mutex.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::async {
namespace asio = boost::asio;

TurnMutex::TurnMutex() : m_state(std::make_shared<State>()) {}

asio::awaitable<TurnMutex::Turn> TurnMutex::lock(std::string party) {
    {
        // A free lock is taken on the spot, with no trip through the executor's queue.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->locked) {
            m_state->locked = true;
            m_state->holder = std::move(party);
            co_return Turn{Outcome::Held};
        }
    }
    // Named before the co_await: GCC 12 destroys a lambda temporary inside a co_await expression
    // twice (harmless for this capture, fatal for ones that own something).
    auto initiation = [state = m_state, party = std::move(party)](auto handler) {
        ParkedHandler<void(Turn)> parked(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (!state->locked) {
            // Freed between the first look and now.
            state->locked = true;
            state->holder = party;
            lock.unlock();
            std::move(parked).complete(Turn{Outcome::Held});
            return;
        }
        const auto ticket = ++state->clock;
        // Installed under the lock: a cancellation (emitted on the waiter's executor, which is
        // running this) cannot come before the waiter is in the queue.
        parked.on_cancel([weak = std::weak_ptr<State>(state), party, ticket](asio::cancellation_type) {
            if (auto alive = weak.lock()) cancel(alive, party, ticket);
        });
        state->parties[party].waiters.push_back(Waiter{ticket, std::move(parked)});
        ++state->waiting;
    };
    auto operation =
        asio::async_initiate<const asio::use_awaitable_t<>&, void(Turn)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(operation);
}

void TurnMutex::cancel(const std::shared_ptr<State>& state, const std::string& party, std::uint64_t ticket) {
    std::unique_lock lock(state->mutex);
    const auto found = state->parties.find(party);
    if (found == state->parties.end()) return;
    auto& waiters = found->second.waiters;
    const auto waiter =
        std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    // Handed the lock, or dismissed, already: that stands.
    if (waiter == waiters.end()) return;
    std::list<Waiter> left;
    left.splice(left.end(), waiters, waiter);
    --state->waiting;
    if (waiters.empty()) state->parties.erase(found);
    lock.unlock();
    std::move(left.front().handler).complete(Turn{Outcome::Cancelled});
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
    std::list<Waiter> granted;
    granted.splice(granted.end(), next->second.waiters, next->second.waiters.begin());
    --m_state->waiting;
    m_state->holder = next->first;
    if (next->second.waiters.empty()) m_state->parties.erase(next);
    lock.unlock();
    std::move(granted.front().handler).complete(Turn{Outcome::Held});
}

std::size_t TurnMutex::dismiss(const std::string& party) {
    std::unique_lock lock(m_state->mutex);
    const auto found = m_state->parties.find(party);
    if (found == m_state->parties.end()) return 0;
    auto dismissed = std::move(found->second.waiters);
    m_state->parties.erase(found);
    m_state->waiting -= dismissed.size();
    lock.unlock();
    const auto count = dismissed.size();
    for (auto& waiter : dismissed) std::move(waiter.handler).complete(Turn{Outcome::Dismissed});
    return count;
}

std::size_t TurnMutex::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

}  // namespace talv::async
