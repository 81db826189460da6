#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "../device_support.hpp"
#include "async/runtime.hpp"
#include "async/thread_channel.hpp"
#include "device_manager/manager_message.hpp"
#include "device_watcher/poller.hpp"
#include "testing/log_capture.hpp"
#include "testing/skf_token.hpp"

namespace {

using namespace talv::server;
using namespace talv::server::test;
using device_manager::ManagerMessage;
using device_manager::SnapshotMessage;
using talv::async::RecvStatus;
using talv::testing::LogCapture;
using talv::testing::SkfToken;
using Listed = vekta::UkeyResult<std::vector<std::string>>;

constexpr auto kPeriod = 20ms;

// When each enumeration ran; shared with jobs that may outlive the test body.
struct CallTimes {
    std::mutex mutex;
    std::condition_variable marked;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::chrono::steady_clock::time_point released;
    // The call's index.
    std::size_t mark() {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = at.size();
            at.push_back(std::chrono::steady_clock::now());
        }
        marked.notify_all();
        return index;
    }
    void mark_release() {
        std::lock_guard lock(mutex);
        released = std::chrono::steady_clock::now();
    }
    std::optional<std::chrono::steady_clock::time_point> first(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!marked.wait_for(lock, limit, [&] { return !at.empty(); })) return std::nullopt;
        return at.front();
    }
};

// Holds the first enumeration until the test lets it go; gives up by itself after a bound, so a
// failing test never leaves a pool thread blocked.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait_for(lock, 30s, [&] { return opened; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
};

class PollerTest : public ::testing::Test {
protected:
    ~PollerTest() override { m_runtime.reset(); }

    void start(device_watcher::Enumeration enumerate, std::chrono::milliseconds period = kPeriod) {
        m_before = std::chrono::steady_clock::now();
        auto [sender, receiver] = talv::async::make_thread_channel<ManagerMessage>();
        m_inbox_rx = std::move(receiver);
        boost::asio::co_spawn(m_runtime->executor(),
                              device_watcher::run_device_poller(std::move(sender), "v", m_token.drive,
                                                                {period, std::move(enumerate)}),
                              boost::asio::detached);
    }

    SnapshotMessage next_snapshot() {
        auto got = m_inbox_rx.recv_for(kBound);
        if (got.status != RecvStatus::Value) throw std::runtime_error("no snapshot within the bound");
        return std::get<SnapshotMessage>(std::move(*got.value));
    }

    LogCapture m_log;
    SkfToken m_token{{.vendor = "v", .state = token_state({device_state("A", {}), device_state("B", {}, false)})}};
    std::unique_ptr<talv::async::Runtime> m_runtime = std::move(*talv::async::Runtime::create(2, 2));
    device_manager::ManagerReceiver m_inbox_rx;
    std::chrono::steady_clock::time_point m_before;
};

TEST_F(PollerTest, DefaultEnumerationSendsThePresentTokens) {
    start({});
    const auto snapshot = next_snapshot();
    EXPECT_EQ(snapshot.vendor, "v");
    EXPECT_EQ(snapshot.devices, (std::unordered_set<std::string>{"A"}));
}

TEST_F(PollerTest, TicksFallOnePeriodApartAndRepeatedNamesCollapse) {
    auto times = std::make_shared<CallTimes>();
    start([times](const vekta::Drive&) -> Listed {
        times->mark();
        return std::vector<std::string>{"a", "b", "a"};
    });
    for (int k = 0; k < 4; ++k) EXPECT_EQ(next_snapshot().devices, (std::unordered_set<std::string>{"a", "b"}));
    std::lock_guard lock(times->mutex);
    ASSERT_GE(times->at.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_GE(times->at[k] - m_before, k * kPeriod) << k;
}

TEST_F(PollerTest, TicksMissedBehindASlowEnumerationAreCaughtUpNotSkipped) {
    // Long enough that one enumeration per missed tick, back to back, ends well before the
    // schedule of a skipping timer could get there.
    constexpr auto kSlowPeriod = 300ms;
    constexpr std::size_t kMissed = 6;
    auto times = std::make_shared<CallTimes>();
    auto gate = std::make_shared<Gate>();
    struct OpenAtEnd {
        std::shared_ptr<Gate> gate;
        ~OpenAtEnd() { gate->open(); }
    } open_at_end{gate};
    start(
        [times, gate](const vekta::Drive&) -> Listed {
            if (times->mark() == 0) {
                gate->wait();
                times->mark_release();
            }
            return std::vector<std::string>{"a"};
        },
        kSlowPeriod);

    // The first enumeration is held until ticks 1..kMissed are all due (the schedule starts
    // before the first call).
    const auto first_call = times->first(kBound);
    ASSERT_TRUE(first_call);
    std::this_thread::sleep_until(*first_call + kMissed * kSlowPeriod + kSlowPeriod / 2);
    gate->open();

    for (std::size_t k = 0; k <= kMissed + 1; ++k) ASSERT_NO_THROW(next_snapshot()) << k;
    std::lock_guard lock(times->mutex);
    ASSERT_GE(times->at.size(), kMissed + 2);
    // Never early, caught-up ticks included: the k-th enumeration waits for start + k·period.
    for (std::size_t k = 0; k < times->at.size(); ++k) EXPECT_GE(times->at[k] - m_before, k * kSlowPeriod) << k;
    // One enumeration per missed tick right after the slow one; a timer that skips or re-bases
    // its missed ticks would need at least (kMissed - 2) periods for them.
    EXPECT_LT(times->at[kMissed] - times->released, (kMissed - 2) * kSlowPeriod);
}

TEST_F(PollerTest, FailingEnumerationIsLoggedEveryTickAndSendsNothing) {
    start([](const vekta::Drive&) -> Listed { return tl::unexpected(vekta::UkeyError::skf(0x0A000001)); });
    ASSERT_TRUE(m_log.wait_for("poller warning [v] EnumDev 轮询失败: SKF error: code=0x0a000001", 3));
    EXPECT_EQ(m_inbox_rx.try_recv(), std::nullopt);
}

TEST_F(PollerTest, FailedJobIsLoggedWithTheBlockingCallsName) {
    start([](const vekta::Drive&) -> Listed { throw std::runtime_error("job gone"); });
    ASSERT_TRUE(m_log.wait_for("poller warning [v] EnumDev run_blocking 失败: job gone", 2));
    EXPECT_EQ(m_inbox_rx.try_recv(), std::nullopt);
}

TEST_F(PollerTest, ClosedInboxIsLoggedEveryTick) {
    start([](const vekta::Drive&) -> Listed { return std::vector<std::string>{"a"}; });
    m_inbox_rx = {};
    ASSERT_TRUE(m_log.wait_for("poller warning [v] 慢通道发送 Snapshot 失败: sending on a closed channel", 2));
}

}  // namespace
