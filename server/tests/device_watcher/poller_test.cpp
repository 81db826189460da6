#include <mutex>
#include <stdexcept>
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
    std::vector<std::chrono::steady_clock::time_point> at;
    void mark() {
        std::lock_guard lock(mutex);
        at.push_back(std::chrono::steady_clock::now());
    }
};

class PollerTest : public ::testing::Test {
protected:
    ~PollerTest() override { m_runtime.reset(); }

    void start(device_watcher::Enumeration enumerate) {
        m_before = std::chrono::steady_clock::now();
        auto [sender, receiver] = talv::async::make_thread_channel<ManagerMessage>();
        m_inbox_rx = std::move(receiver);
        boost::asio::co_spawn(m_runtime->executor(),
                              device_watcher::run_device_poller(std::move(sender), "v", m_token.drive,
                                                                {kPeriod, std::move(enumerate)}),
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
