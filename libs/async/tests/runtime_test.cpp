#include <chrono>
#include <future>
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

// A job still running at shutdown is left to finish with the pool and the context kept; the
// runtime itself goes, and the job's end must not touch it.
TEST(Runtime, BlockingJobThatOutlivesItsRuntimeEndsCleanly) {
    struct SignalOnEnd {
        std::promise<void> ended;
        ~SignalOnEnd() { ended.set_value(); }
    };
    auto signal = std::make_unique<SignalOnEnd>();
    auto job_gone = signal->ended.get_future();
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        auto runtime = std::move(*Runtime::create(2, 2));
        auto job = [signal = std::shared_ptr<SignalOnEnd>(std::move(signal)), &started, released] {
            started.set_value();
            released.wait();
        };
        asio::co_spawn(runtime->executor(), [job = std::move(job)]() mutable -> asio::awaitable<void> {
            co_await run_blocking(std::move(job));
        }, asio::detached);
        started.get_future().wait();
        EXPECT_EQ(runtime->blocking_jobs().load(), 1);
    }
    release.set_value();
    EXPECT_EQ(job_gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
