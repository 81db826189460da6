#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/async_mutex.hpp"
#include "async/runtime.hpp"

namespace {

using namespace talv::async;
namespace asio = boost::asio;

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheRuntime) {
    auto runtime = std::move(*Runtime::create(2, 2));
    auto task = []() -> asio::awaitable<std::pair<bool, bool>> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
        bool back_on_runtime = Runtime::current() != nullptr;
        co_await run_blocking([] {});
        bool threw = false;
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        co_return std::pair{worker != caller && back_on_runtime, threw};
    };
    auto [moved, threw] = asio::co_spawn(runtime->executor(), task(), asio::use_future).get();
    EXPECT_TRUE(moved);
    EXPECT_TRUE(threw);
}

TEST(Runtime, AsyncMutexSerialisesHoldersThatAwait) {
    auto runtime = std::move(*Runtime::create(4, 2));
    Locked<int> counter;
    auto bump = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await counter.lock();
            int seen = *guard;
            co_await run_blocking([] { std::this_thread::yield(); });  // hold the lock across a suspension
            *guard = seen + 1;
        }
    };
    auto a = asio::co_spawn(runtime->executor(), bump(), asio::use_future);
    auto b = asio::co_spawn(runtime->executor(), bump(), asio::use_future);
    a.get();
    b.get();
    auto guard = counter.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, 100);
}

TEST(Runtime, ShutdownDropsQueuedTasksWithoutWaitingForThem) {
    auto runtime = std::move(*Runtime::create(2, 2));
    auto never = std::make_shared<Locked<int>>();
    auto held = never->try_lock();  // the task below waits on this lock forever
    asio::co_spawn(runtime->executor(), [never]() -> asio::awaitable<void> { co_await never->lock(); },
                   asio::detached);
    runtime->shutdown_now();
    SUCCEED();
}

}  // namespace
