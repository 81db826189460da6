#pragma once
// The deadlines of the waits of one execution context, on one timer of that context: armed at the
// earliest deadline, left alone when a wait ends before its own, so a wait that ends in time queues
// nothing behind it (a cancelled timer's handler would be queued, and wake a thread to run it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talv::async {

class Deadlines final : public boost::asio::execution_context::service {
public:
    using Clock = boost::asio::steady_timer::clock_type;
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    static boost::asio::execution_context::id id;

    // The one of `executor`'s context.
    static Deadlines& of(const boost::asio::any_io_executor& executor);

    explicit Deadlines(boost::asio::execution_context& context) : service(context) {}

    // Calls `expire` once `deadline` has passed, unless `remove` came first; from any thread. The
    // timer lives on `executor`'s context.
    Key add(const boost::asio::any_io_executor& executor, Clock::time_point deadline, std::function<void()> expire);
    // Forgets the deadline; nothing when it has expired already.
    void remove(const Key& key);

private:
    void shutdown() override;
    void arm(Clock::time_point deadline);
    void expired(std::uint64_t generation);

    std::mutex m_mutex;
    std::map<Key, std::function<void()>> m_waits;
    std::optional<boost::asio::steady_timer> m_timer;
    std::optional<Clock::time_point> m_armed_for;  // nothing: no wait of the timer's pending
    std::uint64_t m_next = 0;
    std::uint64_t m_generation = 0;  // of the latest arming, which the timer's handler must match
    bool m_down = false;
};

}  // namespace talv::async
