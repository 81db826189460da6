#include "async/waker.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::async {

namespace asio = boost::asio;

std::shared_ptr<Waker> Waker::create(asio::any_io_executor executor) {
    return std::shared_ptr<Waker>(new Waker(std::move(executor)));
}

void Waker::wake() {
    std::lock_guard lock(m_mutex);
    m_woken = true;
    if (m_waiting) m_timer.cancel();
}

asio::awaitable<bool> Waker::wait(Deadline deadline) {
    auto self = shared_from_this();
    // The timer is set up under the lock, so a wake from another thread either finds the flag
    // unread or cancels a wait that is already in place.
    auto initiation = [self, deadline](auto handler) {
        std::unique_lock lock(self->m_mutex);
        if (self->m_woken) {
            self->m_woken = false;
            lock.unlock();
            auto executor = asio::get_associated_executor(handler, self->m_timer.get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(true); });
            return;
        }
        self->m_waiting = true;
        self->m_timer.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
        self->m_timer.async_wait([self, handler = std::move(handler)](boost::system::error_code) mutable {
            bool woken;
            {
                std::lock_guard inner(self->m_mutex);
                woken = self->m_woken;
                self->m_woken = false;
                self->m_waiting = false;
            }
            std::move(handler)(woken);
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(operation);
}

}  // namespace talv::async
