#pragma once
// Waiting for a one-shot reply against a deadline: the wait ends when the deadline comes first, so
// nothing is left waiting on the reply's channel.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/oneshot.hpp"

namespace talv::services::ws_client {

// The reply's outcome, or nothing when `deadline` passed first.
template <class T>
boost::asio::awaitable<std::optional<async::OneshotResult<T>>> receive_before(async::OneshotReceiver<T>& receiver,
                                                                              boost::asio::steady_timer::time_point deadline) {
    auto waiting = receiver.receive_before(deadline);
    co_return co_await std::move(waiting);
}

}  // namespace talv::services::ws_client
