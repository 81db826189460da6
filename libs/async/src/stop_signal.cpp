/*
 * Raising the flag runs the subscribed notices, and a coroutine's pause subscribes a waker so that
 * a raise cuts it short.
 */
#include "async/stop_signal.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/waker.hpp"

namespace talv::async {
namespace asio = boost::asio;

void StopSignal::raise() {
    // Set before notifying, so a notice that checks the flag finds it raised.
    if (m_raised.exchange(true)) return;
    m_notices.notify();
}

Notices::Handle StopSignal::on_raise(std::function<void()> notice) {
    auto handle = m_notices.subscribe(notice);
    // Raised before the subscription was in place: that notify may have missed it.
    if (raised()) notice();
    return handle;
}

asio::awaitable<bool> StopSignal::sleep_for(std::chrono::steady_clock::duration delay) {
    if (raised()) co_return true;
    auto waker = Waker::create(co_await asio::this_coro::executor);
    // A raise before the wait below begins is kept by the waker, which then ends it at once.
    const auto stopping = on_raise([waker] { waker->wake(); });
    auto waiting = waker->wait(std::chrono::steady_clock::now() + delay);
    const bool woken = co_await std::move(waiting);
    // The deadline can win just as a raise comes; that still counts as stopped.
    co_return woken || raised();
}

}  // namespace talv::async
