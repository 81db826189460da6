/*
 * Checks a queue between threads with copyable senders and one receiver, covering order, time
 * limits and how each side learns that the other has gone. Values already sent are still delivered
 * after the last sender goes, and only then does the receiver see the end. When the receiver goes
 * first, queued values are released and later sends fail. Either side is dropped by assigning an
 * empty object over it.
 */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/thread_channel.hpp"

namespace {

using namespace talv::async;
using namespace std::chrono_literals;

TEST(ThreadChannelTest, ValuesFromSeveralSendersArriveInEachSendersOrder) {
    auto [sender, receiver] = make_thread_channel<int>();
    constexpr int kPerSender = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([copy = sender, p] {
            // Packs the sender and its counter into one value: 2005 is sender 2, item 5. Counters
            // stay below 200, so dividing by 1000 separates them again.
            for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(copy.send(p * 1000 + i));
        });
    }
    // The producers hold their own copies; this one would otherwise keep the channel open and the
    // last reads would never see the end.
    sender = {};
    std::vector<int> next(3, 0);
    for (int n = 0; n < 3 * kPerSender; ++n) {
        auto got = receiver.recv_for(5s);
        ASSERT_EQ(got.status, RecvStatus::Value);
        const int p = *got.value / 1000;
        EXPECT_EQ(*got.value % 1000, next[p]++);
    }
    for (auto& t : producers) t.join();
    // Every sender is gone and the queue is empty.
    EXPECT_EQ(receiver.recv_for(5s).status, RecvStatus::Disconnected);
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(ThreadChannelTest, DisconnectedOnlyAfterTheValuesAlreadySent) {
    auto [sender, receiver] = make_thread_channel<int>();
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    sender = {};
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.recv_for(1ms).value, 2);
    EXPECT_EQ(receiver.recv_for(1ms).status, RecvStatus::Disconnected);
}

TEST(ThreadChannelTest, TimeoutWhileSendersLive) {
    auto [sender, receiver] = make_thread_channel<int>();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_for(20ms).status, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(ThreadChannelTest, BlockedReceiverWakesForAValueAndForTheLastSenderLeaving) {
    auto [sender, receiver] = make_thread_channel<int>();
    // Sends through a copy, so the channel is still open for the second half of the test.
    std::thread late([s = sender] { ASSERT_TRUE(s.send(5)); });
    EXPECT_EQ(receiver.recv(), 5);
    late.join();
    // Moved, not copied, so the thread holds the last sender and its assignment closes the
    // channel.
    std::thread leaving([s = std::move(sender)]() mutable { s = {}; });
    EXPECT_EQ(receiver.recv_for(5s).status, RecvStatus::Disconnected);
    leaving.join();
}

TEST(ThreadChannelTest, ReceiverGoneRefusesSendsAndReleasesQueuedValues) {
    auto [sender, receiver] = make_thread_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(sender.send(queued));
    // One reference is the local one, the other sits in the queue.
    EXPECT_EQ(queued.use_count(), 2);
    receiver = {};
    // Released with the receiver, though a sender still holds the channel.
    EXPECT_EQ(queued.use_count(), 1);
    auto refused = sender.send(std::make_shared<int>(2));
    ASSERT_FALSE(refused);
    // A refused send hands the value back inside the error, so the caller does not lose it.
    EXPECT_EQ(*refused.error().value, 2);
    EXPECT_EQ(SendError<std::shared_ptr<int>>::text, "sending on a closed channel");
    EXPECT_FALSE(ThreadSender<int>().send(3));
}

TEST(ThreadChannelTest, CopiesKeepTheChannelOpen) {
    auto [sender, receiver] = make_thread_channel<int>();
    ThreadSender<int> copy = sender;
    EXPECT_TRUE(copy.same_channel(sender));
    sender = {};
    // Timeout, not Disconnected, shows that the remaining copy alone keeps the channel open.
    EXPECT_EQ(receiver.recv_for(1ms).status, RecvStatus::Timeout);
    ASSERT_TRUE(copy.send(4));
    copy = {};
    EXPECT_EQ(receiver.recv(), 4);
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

}  // namespace
