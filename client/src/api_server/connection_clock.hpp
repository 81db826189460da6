#pragma once
// The one timer of a connection, for every limit that applies to it in turn: the wait for a
// request, a request that stops arriving, the route's limit of the request being answered. A
// request sets and clears its limits without touching the timer: the timer is armed again only
// when it goes off before the limit in force, or when a limit is set nearer than its expiry.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace talv::api_server {

// Whether the end of the connection (the caller closed or reset it) ends a limit as well.
enum class AtConnectionEnd { Waits, Expires };

class ConnectionClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `executor` is the connection's strand: every expiry runs there.
    explicit ConnectionClock(const boost::asio::any_io_executor& executor);
    // Stops the timer; an expiry still pending is never called.
    ~ConnectionClock();
    ConnectionClock(const ConnectionClock&) = delete;
    ConnectionClock& operator=(const ConnectionClock&) = delete;

    // From now on `expired` runs (once) when `deadline` passes, in place of the limit set before;
    // with AtConnectionEnd::Expires also when the connection ends first (expire_now).
    void expire_at(TimePoint deadline, std::function<void()> expired, AtConnectionEnd at_end = AtConnectionEnd::Waits);
    // Whether the limit in force expires with the connection.
    bool expires_at_connection_end() const;
    // The limit in force expires now, whatever its deadline: its expiry runs inside this call, and
    // may end the connection and free this clock before it returns.
    void expire_now();
    // No limit until the next expire_at.
    void clear();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace talv::api_server
