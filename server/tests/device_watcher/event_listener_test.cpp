/*
 * Checks how a token's listener feeds the manager's inbox: first one message for each token
 * already present, then one for each insertion or removal. The tests call the listener's start-up
 * function directly and read the inbox from the other end. The back-fill is over when that call
 * returns, so its log lines are checked at once, while later events are waited for. The remaining
 * tests make one step fail and check which others still happen.
 */
#include <gtest/gtest.h>

#include "../device_support.hpp"
#include "async/thread_channel.hpp"
#include "device_manager/manager_message.hpp"
#include "device_watcher/event_listener.hpp"
#include "testing/log_capture.hpp"
#include "testing/skf_token.hpp"

namespace {

using namespace talv::server;
using namespace talv::server::test;
using device_manager::DeltaMessage;
using device_manager::ManagerMessage;
using talv::async::RecvStatus;
using talv::testing::LogCapture;
using talv::testing::SkfToken;

class EventListenerTest : public ::testing::Test {
protected:
    // The listener must be stopped while the inbox and the log still exist. The test that starts
    // it by hand relies on this too.
    ~EventListenerTest() override {
        if (m_token && m_token->drive->is_listener_running()) (void)m_token->drive->stop_listener();
    }

    void make_token(std::vector<Json> devices) {
        m_token.emplace(SkfToken::Options{.vendor = "v", .state = token_state(std::move(devices))});
    }

    DeltaMessage next_delta() {
        auto got = m_inbox_rx.recv_for(kBound);
        if (got.status != RecvStatus::Value) throw std::runtime_error("no message within the bound");
        // std::get throws if the inbox holds another kind of message, which fails the test as
        // well.
        return std::get<DeltaMessage>(std::move(*got.value));
    }

    LogCapture m_log;
    std::optional<SkfToken> m_token;
    device_manager::ManagerSender m_inbox;
    // Also fills m_inbox, which works because that member is declared above and so already
    // constructed. Swapping the two would assign to an object that does not exist yet.
    device_manager::ManagerReceiver m_inbox_rx = [this] {
        auto [sender, receiver] = talv::async::make_thread_channel<ManagerMessage>();
        m_inbox = std::move(sender);
        return std::move(receiver);
    }();
};

TEST_F(EventListenerTest, BackFillsThePresentTokensThenForwardsEvents) {
    // C is known but absent, so the back-fill passes over it; its first message comes with the
    // insertion.
    make_token({device_state("A", {}), device_state("B", {}), device_state("C", {}, false)});
    device_watcher::run_event_listener(m_token->drive, "v", m_inbox);
    for (const char* name : {"A", "B"}) {
        const auto delta = next_delta();
        EXPECT_EQ(delta.vendor, "v");
        EXPECT_EQ(delta.device_name, name);
        EXPECT_TRUE(delta.present);
    }
    EXPECT_TRUE(m_log.has("event_listener info [v] 启动补齐: 已发送 2 个设备的 Delta"));
    EXPECT_TRUE(m_log.has("event_listener info [v] 快通道生产者已启动"));

    m_token->expect_ok({{"cmd", "remove"}, {"device", "A"}});
    m_token->expect_ok({{"cmd", "insert"}, {"device", "C"}});
    auto removed = next_delta();
    EXPECT_EQ(removed.device_name, "A");
    EXPECT_FALSE(removed.present);
    auto inserted = next_delta();
    EXPECT_EQ(inserted.device_name, "C");
    EXPECT_TRUE(inserted.present);
}

TEST_F(EventListenerTest, NoTokenBackFillsNothing) {
    make_token({device_state("A", {}, false)});
    device_watcher::run_event_listener(m_token->drive, "v", m_inbox);
    EXPECT_TRUE(m_log.has("[v] 启动补齐: 已发送 0 个设备的 Delta"));
    // An immediate look is enough, as the back-fill has finished by now.
    EXPECT_EQ(m_inbox_rx.try_recv(), std::nullopt);
}

TEST_F(EventListenerTest, FailedBackFillEnumerationStillStartsTheListener) {
    make_token({device_state("A", {})});
    m_token->expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", "0x0A000001"}});
    device_watcher::run_event_listener(m_token->drive, "v", m_inbox);
    EXPECT_TRUE(m_log.has("event_listener warning [v] 启动补齐 EnumDev 失败: SKF error: code=0x0a000001"));
    EXPECT_FALSE(m_log.has("启动补齐: 已发送"));
    EXPECT_TRUE(m_log.has("[v] 快通道生产者已启动"));
}

TEST_F(EventListenerTest, ListenerThatCannotStartIsLogged) {
    make_token({device_state("A", {})});
    // Takes the token's listener first, so that the start inside run_event_listener is refused.
    ASSERT_TRUE(m_token->drive->start_listener());
    device_watcher::run_event_listener(m_token->drive, "v", m_inbox);
    EXPECT_TRUE(m_log.has("event_listener warning [v] 设备监听启动失败: "));
    EXPECT_FALSE(m_log.has("快通道生产者已启动"));
}

TEST_F(EventListenerTest, ClosedInboxStopsTheBackFillAndLosesEvents) {
    make_token({device_state("A", {}), device_state("B", {})});
    // Dropping the receiver closes the channel, while the listener still holds a working sender
    // object.
    m_inbox_rx = {};
    device_watcher::run_event_listener(m_token->drive, "v", m_inbox);
    // Two devices are present but one failure is logged: the back-fill gives up at the first
    // refused send.
    EXPECT_EQ(m_log.count("[v] 启动补齐发送 Delta 失败: sending on a closed channel"), 1u);
    EXPECT_TRUE(m_log.has("[v] 启动补齐: 已发送 2 个设备的 Delta"));
    m_token->expect_ok({{"cmd", "remove"}, {"device", "A"}});
    // This send comes from a token event after the call has returned, hence the wait.
    EXPECT_TRUE(m_log.wait_for("event_listener warning [v] 快通道发送 Delta 失败: sending on a closed channel"));
}

}  // namespace
