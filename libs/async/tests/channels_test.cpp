#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "async/stop_signal.hpp"
#include "async/waker.hpp"

namespace {

using namespace talv::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class ChannelsTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(m_runtime->executor(), std::move(task), asio::use_future).get();
    }
    std::unique_ptr<Runtime> m_runtime = std::move(*Runtime::create(2, 2));
};

// Waits for the one-shot with a time limit, as callers with a deadline do.
asio::awaitable<OneshotResult<int>> receive_within(OneshotReceiver<int>& receiver, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = receiver.receive();
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(wait) || std::move(expiry));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return OneshotResult<int>{OneshotStatus::Cancelled, std::nullopt};
}

TEST_F(ChannelsTest, OneshotDeliversValueOrClosedAndSurvivesATimedOutWait) {
    {
        auto [sender, receiver] = make_oneshot<int>();
        std::thread other([s = std::move(sender)]() mutable { s.send(7); });
        auto result = run(receiver.receive());
        other.join();
        EXPECT_EQ(result.status, OneshotStatus::Value);
        EXPECT_EQ(result.value, 7);
        EXPECT_EQ(run(receiver.receive()).status, OneshotStatus::Closed);  // only one value ever
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(run(receiver.receive()).status, OneshotStatus::Closed);
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_EQ(run(receive_within(receiver, 20ms)).status, OneshotStatus::Cancelled);
        sender.send(9);  // a late answer is still there for a second wait
        auto late = run(receive_within(receiver, 5s));
        EXPECT_EQ(late.status, OneshotStatus::Value);
        EXPECT_EQ(late.value, 9);
    }
}

TEST_F(ChannelsTest, OneshotWaitWithADeadlineEndsByValueClosingOrDeadline) {
    const auto in = [](std::chrono::milliseconds limit) { return asio::steady_timer::clock_type::now() + limit; };
    {
        auto [sender, receiver] = make_oneshot<int>();
        std::thread other([s = std::move(sender)]() mutable {
            std::this_thread::sleep_for(10ms);
            s.send(7);
        });
        auto result = run(receiver.receive_before(in(5s)));
        other.join();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, OneshotStatus::Value);
        EXPECT_EQ(result->value, 7);
        EXPECT_EQ(run(receiver.receive()).status, OneshotStatus::Closed);  // only one value ever
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        { auto dropped = std::move(sender); }
        auto result = run(receiver.receive_before(in(5s)));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, OneshotStatus::Closed);
    }
    {
        // A deadline already past ends the wait, and a later value is kept for the next one.
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_FALSE(run(receiver.receive_before(in(-1ms))));
        EXPECT_FALSE(run(receiver.receive_before(in(20ms))));
        sender.send(9);
        auto late = run(receiver.receive_before(in(5s)));
        ASSERT_TRUE(late);
        EXPECT_EQ(late->value, 9);
    }
    {
        // The runtime keeps every wait's deadline on one timer: a wait that ends by its value leaves
        // nothing behind, and deadlines earlier than the one armed for are still kept, each its own.
        auto [early_sender, early] = make_oneshot<int>();
        early_sender.send(1);
        ASSERT_TRUE(run(early.receive_before(in(30s))));
        auto [long_sender, long_wait] = make_oneshot<int>();
        auto waiting_long = asio::co_spawn(m_runtime->executor(), long_wait.receive_before(in(30s)), asio::use_future);
        auto [sender40, receiver40] = make_oneshot<int>();
        auto [sender20, receiver20] = make_oneshot<int>();
        auto waiting40 = asio::co_spawn(m_runtime->executor(), receiver40.receive_before(in(40ms)), asio::use_future);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(receiver20.receive_before(in(20ms))));
        EXPECT_FALSE(waiting40.get());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        long_sender.send(2);
        auto kept = waiting_long.get();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->value, 2);
    }
    // A value and the deadline at about the same moment, from two threads: either outcome, once.
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = make_oneshot<int>();
        std::thread other([s = std::move(sender), round]() mutable { s.send(round); });
        auto result = run(receiver.receive_before(in(0ms)));
        other.join();
        if (result) {
            EXPECT_EQ(result->value, round);
        } else {
            auto kept = run(receiver.receive_before(in(5s)));
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->value, round);
        }
    }
}

// An interrupt ends the wait in progress, or the next one when it comes between two waits, and
// leaves a value for the wait after.
TEST_F(ChannelsTest, OneshotInterruptEndsAWaitAndIsNeverLost) {
    const auto in = [](std::chrono::milliseconds limit) { return asio::steady_timer::clock_type::now() + limit; };
    auto [sender, receiver] = make_oneshot<int>();
    const auto started = std::chrono::steady_clock::now();
    receiver.interrupt();
    EXPECT_FALSE(run(receiver.receive_before(in(30s))));
    EXPECT_FALSE(run(receiver.receive_before(in(20ms))));
    std::thread other([&] {
        std::this_thread::sleep_for(1ms);
        receiver.interrupt();
    });
    EXPECT_FALSE(run(receiver.receive_before(in(30s))));
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    sender.send(7);
    auto kept = run(receiver.receive_before(in(5s)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, 7);
}

// The sender hears of the receiver's withdrawal once, whether it listens before or after it; a
// sender that has answered, or was dropped, hears nothing more.
TEST_F(ChannelsTest, OneshotSenderHearsOnceThatItsReceiverWithdrew) {
    {
        auto [sender, receiver] = make_oneshot<int>();
        int heard = 0;
        sender.on_receiver_closed([&] { ++heard; });
        EXPECT_EQ(heard, 0);
        std::thread other([r = receiver]() mutable { r.close(); });
        other.join();
        EXPECT_EQ(heard, 1);
        receiver.close();
        EXPECT_EQ(heard, 1);
        EXPECT_TRUE(sender.is_closed());
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        receiver.close();
        int heard = 0;
        sender.on_receiver_closed([&] { ++heard; });
        EXPECT_EQ(heard, 1);
    }
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "dropped");
        auto [sender, receiver] = make_oneshot<int>();
        int heard = 0;
        sender.on_receiver_closed([&] { ++heard; });
        if (answered) {
            sender.send(1);
        } else {
            auto dropped = std::move(sender);
        }
        receiver.close();
        EXPECT_EQ(heard, 0);
    }
}

TEST_F(ChannelsTest, AStopEndsPausesAndTellsWhoWatchesItLate) {
    StopSignal stop;
    EXPECT_FALSE(run(stop.sleep_for(1ms)));
    const auto started = std::chrono::steady_clock::now();
    std::thread other([&] {
        std::this_thread::sleep_for(1ms);
        stop.raise();
    });
    EXPECT_TRUE(run(stop.sleep_for(1h)));
    other.join();
    EXPECT_TRUE(run(stop.sleep_for(1h)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    int told = 0;
    const auto watching = stop.on_raise([&] { ++told; });
    EXPECT_EQ(told, 1);
}

TEST_F(ChannelsTest, LastSenderGoneEndsTheStreamAfterTheValuesItSent) {
    auto [sender, receiver] = make_bounded_channel<int>(2);
    EXPECT_TRUE(sender.try_send(1));
    EXPECT_TRUE(sender.try_send(2));
    EXPECT_FALSE(sender.try_send(3));  // full
    auto weak = sender.weak();
    sender = ChannelSender<int>();
    EXPECT_FALSE(weak.lock());  // a weak handle does not keep the channel open
    auto drain = [](ChannelReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await r.receive()) got.push_back(*v);
        co_return got;
    };
    EXPECT_EQ(run(drain(receiver)), (std::vector<int>{1, 2}));
}

TEST_F(ChannelsTest, BlockingSendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    ASSERT_TRUE(sender.try_send(1));
    std::thread tray([s = sender] { EXPECT_TRUE(s.blocking_send(2)); });
    auto first = run(receiver.receive());
    auto second = run(receiver.receive());
    tray.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.try_send(3));
    EXPECT_FALSE(sender.blocking_send(4));
}

// A waker's deadline `limit` from now.
Waker::Deadline soon(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

TEST_F(ChannelsTest, WakerWaitsEndByAWakeOrTheirDeadlineAndNoWakeIsLost) {
    auto waker = Waker::create(m_runtime->executor());
    // Given before the wait, kept for it.
    waker->wake();
    EXPECT_TRUE(run(waker->wait()));
    EXPECT_FALSE(run(waker->wait(soon(20ms))));
    // Woken from another thread, again and again through one pending wait; then with deadlines,
    // which arm the timer anew, and without one again.
    for (int round = 0; round < 50; ++round) {
        std::thread other([&] {
            std::this_thread::sleep_for(1ms);
            waker->wake();
        });
        EXPECT_TRUE(run(waker->wait(round % 10 == 9 ? soon(5s) : Waker::Deadline{})));
        other.join();
    }
    EXPECT_FALSE(run(waker->wait(soon(20ms))));
    waker->wake();
    EXPECT_TRUE(run(waker->wait(soon(5s))));
}

// A wait for the deadline of the wait before it, begun while that one's timer handler still runs,
// is resumed all the same: every waiter resumes exactly once, woken or at its deadline.
TEST_F(ChannelsTest, WakerWaitForTheSameDeadlineIsNeverDropped) {
    auto waker = Waker::create(m_runtime->executor());
    std::atomic<bool> done{false};
    std::thread waking([&] {
        while (!done.load()) {
            waker->wake();
            std::this_thread::yield();
        }
    });
    int dropped = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const auto deadline = std::chrono::steady_clock::now() + 300us;
        // Waits for the one deadline, woken again and again meanwhile, until a moment after it.
        auto until_deadline = [&]() -> asio::awaitable<void> {
            while (std::chrono::steady_clock::now() < deadline + 200us) co_await waker->wait(deadline);
        };
        try {
            run(until_deadline());
        } catch (const std::future_error&) {
            ++dropped;
        }
    }
    done = true;
    waking.join();
    EXPECT_EQ(dropped, 0);
}

TEST_F(ChannelsTest, WakerWakeHereResumesTheWaiterBeforeItReturns) {
    // One strand, so the waiter is in place before the waking coroutine runs.
    auto strand = asio::make_strand(m_runtime->executor());
    auto waker = Waker::create(strand);
    bool resumed = false;
    auto waiting = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await waker->wait();
            resumed = true;
        },
        asio::use_future);
    auto waking = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<bool> {
            waker->wake_here();
            co_return resumed;
        },
        asio::use_future);
    EXPECT_TRUE(waking.get());
    waiting.get();
}

TEST_F(ChannelsTest, WakerFreedWithARuntimeThatEndsWhileItsOwnerWaits) {
    std::weak_ptr<Waker> left;
    std::promise<void> made;
    asio::co_spawn(
        m_runtime->executor(),
        [&left, &made, executor = m_runtime->executor()]() -> asio::awaitable<void> {
            auto waker = Waker::create(executor);
            left = waker;
            made.set_value();
            // In the same turn as the line above: the runtime's end finds it waiting.
            co_await waker->wait();
        },
        asio::detached);
    made.get_future().wait();
    m_runtime.reset();
    EXPECT_TRUE(left.expired());
}

}  // namespace
