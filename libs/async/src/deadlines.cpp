#include "async/deadlines.hpp"

#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace talv::async {

namespace asio = boost::asio;

asio::execution_context::id Deadlines::id;

Deadlines& Deadlines::of(const asio::any_io_executor& executor) {
    return asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
}

Deadlines::Key Deadlines::add(const asio::any_io_executor& executor, Clock::time_point deadline,
                              std::function<void()> expire) {
    std::lock_guard lock(m_mutex);
    const Key key{deadline, m_next++};
    if (m_down) return key;
    m_waits.emplace(key, std::move(expire));
    if (!m_timer) m_timer.emplace(executor);
    // Armed again only for a deadline earlier than the one armed for, or when none is.
    if (!m_armed_for || deadline < *m_armed_for) arm(deadline);
    return key;
}

void Deadlines::remove(const Key& key) {
    std::lock_guard lock(m_mutex);
    m_waits.erase(key);
}

// Under the lock.
void Deadlines::arm(Clock::time_point deadline) {
    m_armed_for = deadline;
    const auto generation = ++m_generation;
    m_timer->expires_at(deadline);
    m_timer->async_wait([this, generation](const boost::system::error_code& error) {
        if (!error) expired(generation);
    });
}

void Deadlines::expired(std::uint64_t generation) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(m_mutex);
        if (m_down) return;
        const auto now = Clock::now();
        while (!m_waits.empty() && m_waits.begin()->first.first <= now) {
            due.push_back(std::move(m_waits.begin()->second));
            m_waits.erase(m_waits.begin());
        }
        // An arming after this one has its own wait pending; this one's deadline is served.
        if (generation == m_generation) {
            m_armed_for.reset();
            if (!m_waits.empty()) arm(m_waits.begin()->first.first);
        }
    }
    for (auto& expire : due) expire();
}

void Deadlines::shutdown() {
    std::lock_guard lock(m_mutex);
    m_down = true;
    m_waits.clear();
    // The timer's pending wait goes with the context's other operations.
    m_timer.reset();
}

}  // namespace talv::async
