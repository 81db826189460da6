/*
 * Runs the device manager on its own thread against a test token and judges it from outside: by
 * the events on the bus, the captured log lines, the registry and the number of threads started.
 * start() builds the manager with a spawn hook that puts device threads into the fixture's vector,
 * and must come before send(), which has no inbox until then. A later message with a visible
 * effect proves that an earlier one without any was handled.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../device_support.hpp"
#include "async/thread_channel.hpp"
#include "device_manager/device_manager.hpp"
#include "device_manager/registry.hpp"
#include "testing/log_capture.hpp"
#include "testing/skf_token.hpp"

namespace {

using namespace talv::server;
using namespace talv::server::test;
using device_manager::DeltaMessage;
using device_manager::DeviceRegistry;
using device_manager::ManagerMessage;
using device_manager::SnapshotMessage;
using protocol::WsEvent;
using talv::testing::LogCapture;
using talv::testing::SkfToken;

// The manager on a test thread, fed straight into its inbox; the device threads it starts are the
// test's, joined at the end.
class DeviceManagerTest : public ::testing::Test {
protected:
    // The order matters. Dropping the sender closes the inbox and ends the manager, after which
    // nothing more is added to m_threads; then the entries still listed are told to stop, and only
    // then are the threads joined, since joining a thread that still serves would wait for good.
    ~DeviceManagerTest() override {
        m_inbox = {};
        // A test that has joined the manager itself leaves nothing to join, and a second join
        // would throw.
        if (m_manager.joinable()) m_manager.join();
        for (const auto& entry : device_manager::registry_snapshot(*m_registry)) {
            device_manager::registry_stop_entry(*m_registry, entry.vendor, entry.device_name);
        }
        std::lock_guard lock(m_threads_mutex);
        for (auto& thread : m_threads) thread.join();
    }

    // `refusals`: how many spawns the system refuses first.
    void start(int refusals = 0) {
        auto [sender, receiver] = talv::async::make_thread_channel<ManagerMessage>();
        m_inbox = std::move(sender);
        auto manager = device_manager::new_device_manager(m_registry, m_bus, std::move(receiver));
        device_manager::add_drive(manager, "v", m_token.drive);
        // Called on the manager's thread, hence the lock shared with the test. The counter is the
        // closure's own copy: with refusals = 1 the first call throws and the second starts a
        // thread.
        manager.spawn = [this, refusals](std::function<void()> body) mutable {
            if (refusals > 0) {
                --refusals;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            std::lock_guard lock(m_threads_mutex);
            m_threads.emplace_back(std::move(body));
        };
        m_manager = std::thread([manager = std::move(manager)]() mutable { device_manager::run_device_manager(std::move(manager)); });
    }

    void send(ManagerMessage message) { ASSERT_TRUE(m_inbox.send(std::move(message))); }

    // Counts threads ever started: a finished one stays in the vector until tear-down, so a retry
    // of the same device adds one.
    std::size_t threads_started() {
        std::lock_guard lock(m_threads_mutex);
        return m_threads.size();
    }

    // The next event of `kind`, its device name.
    std::string next(const char* kind) {
        // Events are taken in bus order and none is skipped, so another kind arriving first fails
        // the expectation; its device name is returned even then.
        const WsEvent event = next_event(m_events);
        EXPECT_EQ(event.event, kind);
        return event.device_name;
    }

    LogCapture m_log;
    SkfToken m_token{{.vendor = "v",
                      .state = token_state({device_state("A", {{"APP", {"c"}}}), device_state("B", {{"APP", {"c"}}})})}};
    std::shared_ptr<DeviceRegistry> m_registry = std::make_shared<DeviceRegistry>();
    talv::async::EventSender<WsEvent> m_bus = talv::async::make_event_bus<WsEvent>().first;
    // Subscribed while the fixture is built, before start(), so no event can be missed. m_bus has
    // to be declared earlier because it is used here.
    talv::async::EventReceiver<WsEvent> m_events = m_bus.subscribe();
    device_manager::ManagerSender m_inbox;
    std::thread m_manager;
    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
};

TEST_F(DeviceManagerTest, EmptySnapshotStopsEveryReadyDeviceOfTheVendor) {
    start();
    send(SnapshotMessage{"v", {"A", "B"}});
    std::set<std::string> inserted{next("device_inserted"), next("device_inserted")};
    EXPECT_EQ(inserted, (std::set<std::string>{"A", "B"}));
    send(SnapshotMessage{"v", {}});
    std::set<std::string> removed{next("device_removed"), next("device_removed")};
    EXPECT_EQ(removed, inserted);
    EXPECT_TRUE(m_log.has("device_manager info [v] 对账 stop 设备线程: A"));
    EXPECT_TRUE(m_log.has("device_manager info [v] 对账 stop 设备线程: B"));
    EXPECT_TRUE(device_manager::registry_snapshot(*m_registry).empty());
}

TEST_F(DeviceManagerTest, AbsenceOfAnUnknownDeviceStartsAndStopsNothing) {
    start();
    send(DeltaMessage{"other", "X", false});
    // The manager handles messages in order: once the sentinel's thread runs, the first was handled.
    send(DeltaMessage{"v", "A", true});
    EXPECT_EQ(next("device_inserted"), "A");
    EXPECT_EQ(threads_started(), 1u);
    EXPECT_FALSE(m_log.has("[other]"));
    EXPECT_EQ(device_manager::registry_snapshot(*m_registry).size(), 1u);
}

TEST_F(DeviceManagerTest, RepeatedPresenceStartsOneThread) {
    start();
    send(DeltaMessage{"v", "A", true});
    send(DeltaMessage{"v", "A", true});
    send(DeltaMessage{"v", "B", true});
    // B serves as the marker: its spawn line can only follow the handling of both reports of A.
    ASSERT_TRUE(m_log.wait_for("[v] 对账 spawn 设备线程: B"));
    EXPECT_EQ(m_log.count("[v] 对账 spawn 设备线程: A"), 1u);
    EXPECT_EQ(threads_started(), 2u);
}

TEST_F(DeviceManagerTest, VendorWithoutDriveWarnsPerDeviceAndReconciliation) {
    start();
    send(SnapshotMessage{"nodrive", {"x", "y"}});
    send(DeltaMessage{"nodrive", "z", false});
    send(DeltaMessage{"v", "A", true});
    ASSERT_TRUE(m_log.wait_for("[v] 对账 spawn 设备线程: A"));
    // The snapshot warns for x and y, and the delta about z reconciles the vendor again and warns
    // for the same two: 2 + 2 = 4. z itself is absent, so no thread is wanted for it.
    EXPECT_EQ(m_log.count("device_manager warning [nodrive] 未注册 Drive，无法 spawn 设备 "), 4u);
    EXPECT_TRUE(m_log.has("[nodrive] 未注册 Drive，无法 spawn 设备 x"));
    EXPECT_TRUE(m_log.has("[nodrive] 未注册 Drive，无法 spawn 设备 y"));
    EXPECT_EQ(threads_started(), 1u);
}

TEST_F(DeviceManagerTest, ClosedInboxEndsTheManagerWhileDeviceThreadsServeOn) {
    start();
    send(DeltaMessage{"v", "A", true});
    ASSERT_EQ(next("device_inserted"), "A");
    m_inbox = {};
    m_manager.join();
    EXPECT_TRUE(m_log.has("device_manager info 设备管理线程已启动"));
    EXPECT_TRUE(m_log.has("device_manager info 设备管理线程已退出（通道关闭）"));
    auto route = device_manager::registry_lookup_entry(*m_registry, "v", "A");
    ASSERT_TRUE(route);
    // An unknown operation is enough here: the error reply shows that the device thread still
    // reads its channel.
    auto sent = make_command("foo");
    ASSERT_TRUE(route->command_sender.send(std::move(sent.command)));
    auto reply = await_reply(sent.reply);
    ASSERT_EQ(reply.status, talv::async::OneshotStatus::Value);
    EXPECT_EQ(reply.value->error->message, "未知操作: foo");
}

TEST_F(DeviceManagerTest, RefusedThreadIsLoggedItsEntryTakenBackAndRetried) {
    start(1);
    send(DeltaMessage{"v", "A", true});
    ASSERT_TRUE(m_log.wait_for("device_manager error [v] spawn 设备线程失败: device=A err="));
    // Checked as soon as the error line appears, so the entry must be gone before that line is
    // written.
    EXPECT_FALSE(device_manager::registry_lookup_entry(*m_registry, "v", "A"));
    EXPECT_FALSE(m_log.has("[v] 对账 spawn 设备线程: A"));
    send(DeltaMessage{"v", "A", true});
    EXPECT_EQ(next("device_inserted"), "A");
    // The refused attempt threw before reaching the vector, so only the retry counts.
    EXPECT_EQ(threads_started(), 1u);
}

TEST_F(DeviceManagerTest, FailedSessionIsStartedAgainWhileStillWanted) {
    // Without a count the failure is used up by the first connect, and the second attempt below
    // succeeds.
    m_token.expect_ok({{"cmd", "fail"}, {"export", "SKF_ConnectDev"}, {"code", "0x0A000023"}});
    start();
    send(DeltaMessage{"v", "A", true});
    EXPECT_EQ(next("device_inserted_failed"), "A");
    EXPECT_EQ(next("device_removed"), "A");
    // The failed thread took its entry away, so the next reconciliation starts a new one.
    send(SnapshotMessage{"v", {"A"}});
    EXPECT_EQ(next("device_inserted"), "A");
    EXPECT_EQ(threads_started(), 2u);
}

// A token that cannot be connected, reported present again and again (a library repeating the
// insertion): one thread per periodic enumeration, not one per report; a removal in between, or a
// request naming it, retries it at once.
TEST_F(DeviceManagerTest, ADeviceThatKeepsFailingIsRetriedAtTheEnumerationsPace) {
    // A count of -1 keeps the failure in force for every attempt of this test.
    m_token.expect_ok({{"cmd", "fail"}, {"export", "SKF_ConnectDev"}, {"code", "0x0A000023"}, {"count", -1}});
    start();
    const auto attempt_ends = [&] {
        EXPECT_EQ(next("device_inserted_failed"), "A");
        EXPECT_EQ(next("device_removed"), "A");
    };
    send(DeltaMessage{"v", "A", true});
    attempt_ends();
    for (int i = 0; i < 3; ++i) send(DeltaMessage{"v", "A", true});
    // Messages are handled in order: once B's thread has come and gone, the reports of A were handled.
    send(DeltaMessage{"v", "B", true});
    EXPECT_EQ(next("device_inserted_failed"), "B");
    EXPECT_EQ(next("device_removed"), "B");
    // One for A's first attempt and one for B: the three repeated reports started nothing.
    EXPECT_EQ(threads_started(), 2u);

    send(SnapshotMessage{"v", {"A"}});
    attempt_ends();
    EXPECT_EQ(threads_started(), 3u);
    send(DeltaMessage{"v", "A", true, device_manager::DeltaSource::Request});
    attempt_ends();
    // The absence lifts the hold on A, so the presence after it starts a thread without waiting
    // for a snapshot.
    send(DeltaMessage{"v", "A", false});
    send(DeltaMessage{"v", "A", true});
    attempt_ends();
    // In order: A, B, A after the snapshot, A on request, A after the removal. That is five
    // threads, four of them for A.
    EXPECT_EQ(threads_started(), 5u);
    EXPECT_EQ(m_log.count("[v] 对账 spawn 设备线程: A"), 4u);
}

}  // namespace
