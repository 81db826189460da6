#pragma once
// Waiting for a one-shot reply against a deadline: the wait is cancelled when the deadline comes
// first, so nothing is left waiting on the reply's channel.

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/oneshot.hpp"

namespace talv::services::ws_client {

// The reply's outcome, or nothing when `deadline` passed first.
template <class T>
boost::asio::awaitable<std::optional<async::OneshotResult<T>>> receive_before(async::OneshotReceiver<T>& receiver,
                                                                              boost::asio::steady_timer::time_point deadline) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto group = asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         asio::co_spawn(executor, receiver.receive(), asio::deferred));
    auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, timer_ec, error, result] = co_await std::move(race);
    (void)timer_ec;
    if (order[0] == 0) co_return std::nullopt;
    if (error) co_return async::OneshotResult<T>{async::OneshotStatus::Closed, std::nullopt};
    co_return std::move(result);
}

}  // namespace talv::services::ws_client
