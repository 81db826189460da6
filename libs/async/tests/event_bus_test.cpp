/*
 * Checks a broadcast bus and a latest-value watch, each made as a sender and receiver pair and
 * used from threads and coroutines. A bus receiver gets a status with each read, which tells a
 * value from an empty queue, a loss or the end. A watch receiver instead tracks whether it has
 * seen the current value, and borrow_and_update marks it seen. The tests drop a sender by
 * assigning an empty one over it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/event_bus.hpp"
#include "async/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using talv::async::BusStatus;

constexpr auto kBound = 5000ms;  // never reached by a passing run

TEST(EventBus, EveryReceiverGetsEveryValueInOrder) {
    auto [tx, first] = talv::async::make_event_bus<int>();
    auto second = tx.subscribe();
    // Joined at once, so all three sends come before the first read and the checks do not depend
    // on timing.
    std::thread([tx = tx] {
        for (int i = 0; i < 3; ++i) tx.send(i);
    }).join();
    for (auto* rx : {&first, &second}) {
        for (int i = 0; i < 3; ++i) {
            auto message = rx->recv_for(kBound);
            ASSERT_EQ(message.status, BusStatus::Value);
            EXPECT_EQ(*message.value, i);
        }
        EXPECT_EQ(rx->try_recv().status, BusStatus::Empty);
    }
    // A late subscriber sees only what comes after it.
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().status, BusStatus::Empty);
    // The count is of receivers reached: first, second and late.
    EXPECT_EQ(tx.send(7), 3u);
    EXPECT_EQ(*late.try_recv().value, 7);
}

TEST(EventBus, FallingBehindCountsWhatWasLost) {
    auto [tx, rx] = talv::async::make_event_bus<int>(4);
    for (int i = 0; i < 6; ++i) tx.send(i);
    // With room for 4, sending 0 to 5 loses 0 and 1. The first read reports those 2 as missed, and
    // reading then goes on from 2.
    auto lagged = rx.try_recv();
    EXPECT_EQ(lagged.status, BusStatus::Lagged);
    EXPECT_EQ(lagged.missed, 2u);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(*rx.try_recv().value, i);
    EXPECT_EQ(rx.try_recv().status, BusStatus::Empty);
}

TEST(EventBus, ClosedAfterTheLastSenderAndTheWaitingValues) {
    auto [tx, rx] = talv::async::make_event_bus<std::string>();
    auto copy = tx;
    tx.send("a");
    tx = {};
    EXPECT_EQ(rx.try_recv().status, BusStatus::Value);
    EXPECT_EQ(rx.try_recv().status, BusStatus::Empty);  // one sender is still there
    std::thread([copy = std::move(copy)]() mutable { copy = {}; }).join();
    EXPECT_EQ(rx.recv_for(kBound).status, BusStatus::Closed);
}

TEST(EventBus, NoReceiverDropsTheValue) {
    auto [tx, rx] = talv::async::make_event_bus<int>();
    rx = {};
    EXPECT_EQ(tx.send(1), 0u);
    auto later = tx.subscribe();
    EXPECT_EQ(later.try_recv().status, BusStatus::Empty);
}

TEST(EventBus, CoroutineWaitsForAValueFromAnotherThread) {
    asio::io_context io;
    auto [tx, rx] = talv::async::make_event_bus<int>();
    auto got = asio::co_spawn(io, [&rx = rx]() -> asio::awaitable<int> {
        auto message = co_await rx.recv();
        co_return message.value.value_or(-1);
    }, asio::use_future);
    // Started after co_spawn has given io work, since run() on an idle context returns at once.
    std::thread runner([&] { io.run(); });
    std::thread sender([tx = tx] { tx.send(42); });
    ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(got.get(), 42);
    sender.join();
    runner.join();
}

TEST(Watch, ValueAtSubscriptionCountsAsSeen) {
    auto [tx, rx] = talv::async::make_watch(false);
    EXPECT_FALSE(rx.has_changed());
    auto other = tx.subscribe();
    std::thread([tx = tx] { tx.send(true); }).join();
    EXPECT_TRUE(rx.wait_changed_for(kBound));
    EXPECT_TRUE(rx.borrow_and_update());
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(other.has_changed());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(late.borrow_and_update());
}

TEST(Watch, CoroutineSeesTheChangeOrTheEnd) {
    asio::io_context io;
    auto [tx, rx] = talv::async::make_watch(0);
    // Captures nothing and takes the receiver by reference, so the coroutine needs only rx to
    // outlive it, not the lambda.
    auto waiter = [](talv::async::WatchReceiver<int>& r) -> asio::awaitable<bool> { co_return co_await r.changed(); };
    auto changed = asio::co_spawn(io, waiter(rx), asio::use_future);
    std::thread runner([&] { io.run(); });
    std::thread([tx = tx] { tx.send(1); }).join();
    ASSERT_EQ(changed.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(changed.get());
    runner.join();

    // Marks 1 as seen, so that the next wait can end only through the sender's going.
    rx.borrow_and_update();
    tx = {};
    // The first run() ended for lack of work and left io stopped; without a restart the next would
    // return immediately.
    io.restart();
    auto ended = asio::co_spawn(io, waiter(rx), asio::use_future);
    io.run();
    EXPECT_FALSE(ended.get());
    EXPECT_TRUE(rx.closed());
}

}  // namespace
