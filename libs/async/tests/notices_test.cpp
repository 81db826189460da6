// The change notices' one contract, for Notices itself, for the stop signal and for a watch's
// receivers: an observer is called outside the notifier's lock, and never once its handle is gone
// (nor still running on another thread), however the threads race.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/notices.hpp"
#include "async/stop_signal.hpp"
#include "async/watch.hpp"
#include "testing/observers.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using talv::async::Notices;
using talv::test::wait_until;

// How a primitive tells an observer, and how the observer's handle goes.
struct Notifier {
    const char* name;
    // Subscribes `observer`; the returned function drops the subscription.
    std::function<std::function<void()>(std::function<void()> observer)> subscribe;
    std::function<void()> notify;
};

// Each primitive's notifier, made for one test.
std::vector<Notifier> notifiers() {
    auto notices = std::make_shared<Notices>();
    auto watch = std::make_shared<decltype(talv::async::make_watch(0))>(talv::async::make_watch(0));
    return {
        {"Notices",
         [notices](std::function<void()> observer) {
             auto handle = std::make_shared<Notices::Handle>(notices->subscribe(std::move(observer)));
             return std::function<void()>([handle] { handle->reset(); });
         },
         [notices] { notices->notify(); }},
        {"a watch's receiver",
         [watch](std::function<void()> observer) {
             auto receiver = std::make_shared<talv::async::WatchReceiver<int>>(watch->first.subscribe());
             receiver->on_change(std::move(observer));
             return std::function<void()>([receiver]() mutable { receiver->on_change({}); });
         },
         [watch] { watch->first.send(watch->first.borrow() + 1); }},
    };
}

// Two observers are told in turn; while the first is being told, the second's handle goes. The
// second is not told afterwards.
TEST(ChangeNotices, AnObserverWhoseHandleWentDuringANotifyIsNotCalled) {
    for (auto& notifier : notifiers()) {
        SCOPED_TRACE(notifier.name);
        std::atomic<bool> first_told{false}, second_gone{false}, second_told_after{false};
        const auto drop_first = notifier.subscribe([&] {
            if (first_told.exchange(true)) return;
            // Held until the second's handle has gone: the notify is under way meanwhile.
            wait_until([&] { return second_gone.load(); }, 5s);
        });
        const auto drop_second = notifier.subscribe([&] {
            if (second_gone.load()) second_told_after = true;
        });
        std::thread notifying(notifier.notify);
        ASSERT_TRUE(wait_until([&] { return first_told.load(); }, 5s));
        drop_second();
        second_gone = true;
        notifying.join();
        EXPECT_FALSE(second_told_after.load()) << "called after its handle was gone";
        drop_first();
    }
}

// A handle dropped while its observer runs on another thread returns only once that call has
// ended, so the observer may use what the handle's owner frees next.
TEST(ChangeNotices, DroppingAHandleWaitsForItsObserverRunningElsewhere) {
    for (auto& notifier : notifiers()) {
        SCOPED_TRACE(notifier.name);
        std::atomic<bool> running{false}, finished{false};
        const auto drop = notifier.subscribe([&] {
            if (running.exchange(true)) return;
            // Long enough for a drop that does not wait to return first.
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        std::thread notifying(notifier.notify);
        ASSERT_TRUE(wait_until([&] { return running.load(); }, 5s));
        drop();
        EXPECT_TRUE(finished.load()) << "the handle went while its observer still ran";
        notifying.join();
    }
}

// An observer may read what it is told about and drop its own handle: the notifier's lock is not
// held while it runs.
TEST(ChangeNotices, AnObserverRunsOutsideTheNotifiersLock) {
    struct Told {
        decltype(talv::async::make_watch(0)) watch = talv::async::make_watch(0);
        std::atomic<int> seen{-1};
        std::promise<void> sent;
    };
    // Left behind should the send never return: its thread still holds it.
    auto* told_by_watch = new Told;
    told_by_watch->watch.second.on_change([told_by_watch] { told_by_watch->seen = told_by_watch->watch.first.borrow(); });
    auto sent = told_by_watch->sent.get_future();
    std::thread([told_by_watch] {
        told_by_watch->watch.first.send(1);
        told_by_watch->sent.set_value();
    }).detach();
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << "the observer ran under the watch's lock";
    EXPECT_EQ(told_by_watch->seen.load(), 1);
    delete told_by_watch;

    Notices notices;
    std::atomic<int> told{0};
    Notices::Handle handle;
    handle = notices.subscribe([&] {
        ++told;
        handle.reset();
    });
    notices.notify();
    notices.notify();
    EXPECT_EQ(told.load(), 1);
}

// Threads notify without pause while observers come and go: no observer is ever called after its
// handle went.
TEST(ChangeNotices, NoObserverIsCalledAfterItsHandleWentWhileThreadsNotify) {
    for (auto& notifier : notifiers()) {
        SCOPED_TRACE(notifier.name);
        EXPECT_EQ(talv::test::calls_after_their_handle_went(notifier.subscribe, notifier.notify, 500, 3), 0);
    }
}

// The stop signal tells through the same notices: a watcher whose handle went is not told.
TEST(ChangeNotices, TheStopSignalTellsNoWatcherWhoseHandleWent) {
    talv::async::StopSignal stop;
    int told = 0, kept = 0;
    auto watching = stop.on_raise([&] { ++told; });
    const auto staying = stop.on_raise([&] { ++kept; });
    watching.reset();
    stop.raise();
    EXPECT_EQ(told, 0);
    EXPECT_EQ(kept, 1);
}

}  // namespace
