#include "async/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::async {
namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
    // A free lock is taken on the spot: the caller goes on on its own thread and executor, with no
    // trip through the executor's queue (which may wake another thread to resume it).
    if (try_lock()) co_return;
    // Named before the co_await: GCC 12 destroys a lambda temporary inside a co_await expression
    // twice (harmless for this capture, fatal for ones that own something).
    auto initiation = [this](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock lock(m_state);
            if (!m_locked) {
                // Freed between the first try and now.
                m_locked = true;
                lock.unlock();
                asio::defer(executor, std::move(handler));
                return;
            }
            m_waiters.emplace_back(std::move(handler), executor);
        };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(operation);
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_state);
    if (m_locked) return false;
    m_locked = true;
    return true;
}

void AsyncMutex::unlock() {
    std::unique_lock lock(m_state);
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // Ownership passes straight to the next waiter: the lock stays taken, nobody can slip in.
    auto next = std::move(m_waiters.front());
    m_waiters.pop_front();
    lock.unlock();
    std::move(next).complete();
}

}  // namespace talv::async
