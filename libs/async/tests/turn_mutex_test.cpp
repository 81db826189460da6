// TurnMutex's promises where waiters leave: a cancelled waiter leaves from any place in its party's
// queue while the others keep theirs, a cancellation racing the hand-over either cancels or hands
// over (never both, never neither), and a party's waiters can be sent away together.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/turn_mutex.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using talv::async::Runtime;
using talv::async::TurnMutex;
namespace asio = boost::asio;
using Outcome = TurnMutex::Outcome;

// The mutex with waiters of its own strands, each of which can be cancelled as a leaving caller's is.
class Queue {
public:
    Queue() : m_runtime(std::move(*Runtime::create(3, 1))) {}

    TurnMutex& mutex() { return m_mutex; }

    // Takes the lock for `party` at once; it must be free.
    bool hold(const std::string& party) {
        return static_cast<bool>(asio::co_spawn(m_runtime->executor(), m_mutex.lock(party), asio::use_future).get());
    }

    // A waiter of `party` named `name`, queued behind those before it: once its turn comes it notes
    // its name and unlocks.
    void queue(const std::string& party, const std::string& name) {
        auto waiter = std::make_unique<Waiter>(asio::make_strand(m_runtime->executor()));
        const auto before = m_mutex.waiting();
        waiter->outcome = asio::co_spawn(waiter->strand, take(party, name),
                                         asio::bind_cancellation_slot(waiter->leave.slot(), asio::use_future));
        m_waiters.push_back(std::move(waiter));
        ASSERT_TRUE(talv::test::wait_until([&] { return m_mutex.waiting() == before + 1; }, 5s)) << name << " never queued";
    }

    // Cancels the `index`-th waiter's wait on its own strand, as its time limit or its caller's leaving does.
    std::future<void> cancel(std::size_t index) {
        auto done = std::make_shared<std::promise<void>>();
        auto cancelled = done->get_future();
        auto& waiter = *m_waiters.at(index);
        asio::post(waiter.strand, [&waiter, done] {
            waiter.leave.emit(asio::cancellation_type::terminal);
            done->set_value();
        });
        return cancelled;
    }

    Outcome outcome(std::size_t index) {
        auto& future = m_waiters.at(index)->outcome;
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "waiter " << index << " never resumed";
            return Outcome::Cancelled;
        }
        return future.get();
    }

    std::vector<std::string> order() {
        std::lock_guard lock(m_order_mutex);
        return m_order;
    }

private:
    struct Waiter {
        explicit Waiter(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal leave;
        std::future<Outcome> outcome;
    };

    asio::awaitable<Outcome> take(std::string party, std::string name) {
        const auto turn = co_await m_mutex.lock(party);
        if (turn) {
            {
                std::lock_guard lock(m_order_mutex);
                m_order.push_back(name);
            }
            m_mutex.unlock();
        }
        co_return turn.outcome;
    }

    std::unique_ptr<Runtime> m_runtime;
    TurnMutex m_mutex;
    std::vector<std::unique_ptr<Waiter>> m_waiters;
    std::mutex m_order_mutex;
    std::vector<std::string> m_order;
};

// Three waiters of one page and one of another wait behind a holder; one of the page's leaves. It
// never holds the lock, and the others get their turns in their order: the page's first, the other
// page, then the page's next.
TEST(TurnMutexLeaving, ACancelledWaiterLeavesFromAnyPlaceOfItsPartysQueue) {
    struct Case {
        const char* name;
        std::size_t leaving;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"front", 0, {"page-2", "other", "page-3"}},
        {"middle", 1, {"page-1", "other", "page-3"}},
        {"back", 2, {"page-1", "other", "page-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        ASSERT_TRUE(queue.hold("holder"));
        for (const auto* name : {"page-1", "page-2", "page-3"}) queue.queue("page", name);
        queue.queue("other page", "other");

        ASSERT_EQ(queue.cancel(c.leaving).wait_for(10s), std::future_status::ready);
        EXPECT_EQ(queue.outcome(c.leaving), Outcome::Cancelled);
        EXPECT_EQ(queue.mutex().waiting(), 3u);

        queue.mutex().unlock();
        for (std::size_t i = 0; i < 4; ++i) {
            if (i != c.leaving) {
                EXPECT_EQ(queue.outcome(i), Outcome::Held) << i;
            }
        }
        EXPECT_EQ(queue.order(), c.order);
        EXPECT_EQ(queue.mutex().waiting(), 0u);
        EXPECT_TRUE(queue.hold("after"));
    }
}

// A waiter cancelled on its strand just as another thread hands it the lock: it either leaves
// (and the lock is free) or holds the lock (and unlocks it); either way nobody is left waiting and
// the lock can be taken at once afterwards.
TEST(TurnMutexLeaving, ACancelRacingTheHandOverEitherCancelsOrHandsOver) {
    constexpr int kRounds = 200;
    int held = 0, cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        Queue queue;
        ASSERT_TRUE(queue.hold("holder"));
        queue.queue("page", "waiter");
        auto cancelling = queue.cancel(0);
        queue.mutex().unlock();
        ASSERT_EQ(cancelling.wait_for(10s), std::future_status::ready);
        const auto outcome = queue.outcome(0);
        ASSERT_NE(outcome, Outcome::Dismissed);
        (outcome == Outcome::Held ? held : cancelled)++;
        EXPECT_EQ(queue.mutex().waiting(), 0u);
        ASSERT_TRUE(queue.hold("after")) << "round " << round;
    }
    EXPECT_EQ(held + cancelled, kRounds);
}

// dismiss() sends away every waiter of one party that waits now, wherever it stands; other parties'
// waiters and the party's later ones wait on.
TEST(TurnMutexLeaving, DismissingAPartySendsAwayOnlyItsWaitersOfNow) {
    Queue queue;
    ASSERT_TRUE(queue.hold("holder"));
    queue.queue("page", "page-1");
    queue.queue("bank", "bank");
    queue.queue("page", "page-2");

    EXPECT_EQ(queue.mutex().dismiss("page"), 2u);
    EXPECT_EQ(queue.outcome(0), Outcome::Dismissed);
    EXPECT_EQ(queue.outcome(2), Outcome::Dismissed);
    EXPECT_EQ(queue.mutex().waiting(), 1u);
    EXPECT_EQ(queue.mutex().dismiss("nobody"), 0u);

    queue.queue("page", "page-3");
    queue.mutex().unlock();
    EXPECT_EQ(queue.outcome(1), Outcome::Held);
    EXPECT_EQ(queue.outcome(3), Outcome::Held);
    EXPECT_EQ(queue.order(), (std::vector<std::string>{"bank", "page-3"}));
}

}  // namespace
