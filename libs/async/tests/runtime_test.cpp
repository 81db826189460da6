#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/async_mutex.hpp"
#include "async/runtime.hpp"
#include "async/turn_mutex.hpp"
#include "testing/wait.hpp"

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

// The party that has waited longest since its last turn goes next, each party's waiters in their
// order; a waiter cancelled while it waits leaves the queue and never holds the lock.
TEST(Runtime, TurnMutexGivesTheLongestWaitingPartyTheNextTurn) {
    auto runtime = std::move(*Runtime::create(2, 2));
    TurnMutex mutex;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto take = [&](std::string party, std::string name) -> asio::awaitable<bool> {
        if (!co_await mutex.lock(party)) co_return false;
        {
            std::lock_guard lock(order_mutex);
            order.push_back(name);
        }
        mutex.unlock();
        co_return true;
    };
    auto wait_for_waiters = [&](std::size_t waiting) {
        return talv::test::wait_until([&] { return mutex.waiting() == waiting; }, std::chrono::seconds(2));
    };
    auto holding = asio::co_spawn(runtime->executor(), mutex.lock("a"), asio::use_future);
    ASSERT_TRUE(holding.get());
    std::vector<std::future<bool>> takers;
    asio::cancellation_signal leave;
    takers.push_back(asio::co_spawn(runtime->executor(), take("a", "a2"), asio::use_future));
    ASSERT_TRUE(wait_for_waiters(1));
    takers.push_back(asio::co_spawn(runtime->executor(), take("a", "a3"), asio::use_future));
    ASSERT_TRUE(wait_for_waiters(2));
    auto strand = asio::make_strand(runtime->executor());
    auto leaving =
        asio::co_spawn(strand, take("c", "c1"), asio::bind_cancellation_slot(leave.slot(), asio::use_future));
    ASSERT_TRUE(wait_for_waiters(3));
    takers.push_back(asio::co_spawn(runtime->executor(), take("b", "b1"), asio::use_future));
    ASSERT_TRUE(wait_for_waiters(4));
    asio::post(strand, [&] { leave.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(leaving.get());
    EXPECT_EQ(mutex.waiting(), 3u);

    // a's turn ends now, after b1 came: b1 goes before a's next two.
    mutex.unlock();
    for (auto& taker : takers) EXPECT_TRUE(taker.get());
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2", "a3"}));
    EXPECT_EQ(mutex.waiting(), 0u);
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

// A job posted from outside any coroutine that waits on the runtime's own tasks (a PIN verifier
// waiting on the sidecar link): with the event threads stopped its wait cannot end, and the
// shutdown returns without it.
TEST(Runtime, APostedBlockingJobThatStillRunsDoesNotHoldTheShutdown) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> ended;
    auto job_ended = ended.get_future();
    auto runtime = std::move(*Runtime::create(2, 2));
    runtime->post_blocking([&started, released, ended = std::move(ended)]() mutable {
        started.set_value();
        released.wait();
        ended.set_value();
    });
    started.get_future().wait();
    EXPECT_EQ(runtime->blocking_jobs().load(), 1);
    auto shutting_down = std::async(std::launch::async, [&runtime] { runtime->shutdown_now(); });
    EXPECT_EQ(shutting_down.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the shutdown waits for the job";
    release.set_value();
    shutting_down.wait();
    EXPECT_EQ(job_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
