#include "async/waker.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::async {

namespace asio = boost::asio;

std::shared_ptr<Waker> Waker::create(asio::any_io_executor executor) {
    return std::shared_ptr<Waker>(new Waker(std::move(executor)));
}

void Waker::resume(Waiter waiter, bool woken, Resume how) {
    if (how == Resume::Here) {
        std::move(waiter).complete_here(woken);
        return;
    }
    std::move(waiter).complete(woken);
}

void Waker::wake() { wake(Resume::Deferred); }
void Waker::wake_here() { wake(Resume::Here); }

void Waker::wake(Resume how) {
    std::unique_lock lock(m_mutex);
    auto slot = m_slot.lock();
    if (!slot || !slot->waiter) {
        m_woken = true;
        return;
    }
    auto waiter = std::move(*slot->waiter);
    slot->waiter.reset();
    lock.unlock();
    resume(std::move(waiter), true, how);
}

asio::awaitable<bool> Waker::wait(Deadline deadline) {
    auto self = shared_from_this();
    // The waiter is put in place under the lock, so a wake from another thread either finds the
    // flag unread or finds the waiter.
    auto initiation = [self, deadline](auto handler) {
        Waiter waiter(std::move(handler), self->m_timer.get_executor());
        std::unique_lock lock(self->m_mutex);
        if (self->m_woken) {
            self->m_woken = false;
            lock.unlock();
            resume(std::move(waiter), true);
            return;
        }
        // The timer's pending wait owns the waiter's slot, so a runtime that ends while the waiter
        // waits drops it with the timer's operation. A wait for the same deadline (none, mostly)
        // reuses the pending one: a wake then costs no cancelled operation queued behind it.
        if (auto slot = self->m_slot.lock(); slot && self->m_armed_for == deadline) {
            slot->waiter.emplace(std::move(waiter));
            return;
        }
        auto slot = std::make_shared<Slot>();
        slot->waiter.emplace(std::move(waiter));
        self->m_slot = slot;
        self->m_armed_for = deadline;
        // Arming again cancels the previous wait, whose slot is empty by now.
        self->m_timer.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
        self->m_timer.async_wait([weak = std::weak_ptr<Waker>(self), slot](boost::system::error_code error) {
            if (error) return;
            auto owner = weak.lock();
            if (!owner) return;
            std::unique_lock inner(owner->m_mutex);
            // This wait is over: a later wait for the same deadline must arm one of its own, since
            // the slot goes with this handler (a waiter put in it now would be dropped uncalled).
            if (owner->m_slot.lock() == slot) owner->m_slot.reset();
            // A wake that came first took the waiter.
            if (!slot->waiter) return;
            auto late = std::move(*slot->waiter);
            slot->waiter.reset();
            inner.unlock();
            resume(std::move(late), false);
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(operation);
}

}  // namespace talv::async
