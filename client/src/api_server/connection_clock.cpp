#include "api_server/connection_clock.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talv::api_server {
namespace asio = boost::asio;

struct ConnectionClock::State : std::enable_shared_from_this<State> {
    explicit State(const asio::any_io_executor& executor) : timer(executor), executor(executor) {}

    asio::steady_timer timer;
    asio::any_io_executor executor;
    TimePoint deadline = TimePoint::max();  // of the limit in force; max: none
    TimePoint armed = TimePoint::max();     // when the timer's wait ends; max: it is not waiting
    std::function<void()> expired;
    AtConnectionEnd at_end = AtConnectionEnd::Waits;
    bool stopped = false;

    // Waiting ends the wait before it, whose completion then finds `armed` moved and returns.
    void arm(TimePoint at) {
        armed = at;
        timer.expires_at(at);
        timer.async_wait(asio::bind_executor(executor, [self = shared_from_this(), at](const boost::system::error_code& ec) {
            if (ec || self->stopped || self->armed != at) return;
            self->armed = TimePoint::max();
            if (self->deadline == TimePoint::max()) return;
            if (std::chrono::steady_clock::now() < self->deadline) {
                self->arm(self->deadline);
                return;
            }
            self->expire();
        }));
    }

    // Ends the limit in force and runs its expiry; the caller keeps the state alive.
    void expire() {
        deadline = TimePoint::max();
        at_end = AtConnectionEnd::Waits;
        auto run = std::move(expired);
        expired = nullptr;
        if (run) run();
    }
};

ConnectionClock::ConnectionClock(const asio::any_io_executor& executor)
    : m_state(std::make_shared<State>(executor)) {}

ConnectionClock::~ConnectionClock() {
    m_state->stopped = true;
    m_state->expired = nullptr;
    m_state->timer.cancel();
}

void ConnectionClock::expire_at(TimePoint deadline, std::function<void()> expired, AtConnectionEnd at_end) {
    m_state->deadline = deadline;
    m_state->expired = std::move(expired);
    m_state->at_end = at_end;
    if (deadline < m_state->armed) m_state->arm(deadline);
}

bool ConnectionClock::expires_at_connection_end() const {
    return m_state->deadline != TimePoint::max() && m_state->at_end == AtConnectionEnd::Expires;
}

void ConnectionClock::expire_now() {
    if (m_state->deadline == TimePoint::max()) return;
    // The expiry may end the connection, and this clock with it.
    const auto state = m_state;
    state->expire();
}

void ConnectionClock::clear() {
    m_state->deadline = TimePoint::max();
    m_state->expired = nullptr;
    m_state->at_end = AtConnectionEnd::Waits;
}

}  // namespace talv::api_server
