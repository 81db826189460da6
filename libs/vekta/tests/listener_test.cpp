#include <chrono>
#include <functional>
#include <cerrno>
#include <future>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "async/thread_channel.hpp"
#include "testing/log_capture.hpp"
#include "testing/skf_token.hpp"
#include "vekta/drive.hpp"

namespace {

using namespace std::chrono_literals;
using talv::async::RecvStatus;
using talv::testing::LogCapture;
using talv::testing::SkfToken;
using vekta::DeviceEvent;
using vekta::UkeyErrorKind;
using Json = nlohmann::json;

constexpr auto kBound = 5s;

// Two absent devices, A and B, of vendor "v".
Json two_absent_devices() {
    return Json{{"devices", Json::array({Json{{"name", "A"}, {"present", false}}, Json{{"name", "B"}, {"present", false}}})}};
}

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() {
        auto [sender, receiver] = talv::async::make_thread_channel<DeviceEvent>();
        m_events = std::move(receiver);
        m_collect = [sender](DeviceEvent event) { (void)sender.send(std::move(event)); };
    }

    vekta::Drive& drive() { return *m_token.drive; }
    void insert(const char* device) { m_token.expect_ok({{"cmd", "insert"}, {"device", device}}); }
    void remove(const char* device) { m_token.expect_ok({{"cmd", "remove"}, {"device", device}}); }

    DeviceEvent next_event() {
        auto got = m_events.recv_for(kBound);
        if (got.status != RecvStatus::Value) throw std::runtime_error("no device event within the bound");
        return std::move(*got.value);
    }

    // Polls the token's status until `done` holds, within the bound.
    bool wait_status(const std::function<bool(const Json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(m_token.expect_ok({{"cmd", "status"}}))) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Starts the listener again: the first event arrives, and no wait has failed on the way.
    void expect_clean_restart(const std::string& device) {
        ASSERT_TRUE(drive().start_listener());
        insert(device.c_str());
        EXPECT_EQ(next_event(), (DeviceEvent{DeviceEvent::Kind::Inserted, device}));
        ASSERT_TRUE(drive().stop_listener());
        EXPECT_EQ(m_log.count("等待设备事件时出错"), 0u);
    }

    LogCapture m_log;
    SkfToken m_token{{.vendor = "v", .state = two_absent_devices()}};
    talv::async::ThreadReceiver<DeviceEvent> m_events;
    vekta::DeviceEventCallback m_collect;
};

TEST_F(ListenerTest, DeliversInsertionsAndRemovalsInOrder) {
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    EXPECT_TRUE(drive().is_listener_running());
    insert("A");
    remove("A");
    EXPECT_EQ(next_event(), (DeviceEvent{DeviceEvent::Kind::Inserted, "A"}));
    EXPECT_EQ(next_event(), (DeviceEvent{DeviceEvent::Kind::Removed, "A"}));
    // Back in the wait, so the stop's cancel ends it.
    ASSERT_TRUE(wait_status([](const Json& s) { return s["waiters"] == 1; }));
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_FALSE(drive().is_listener_running());
    for (const char* line : {"vekta::core::drive info [v] 设备监听已启动", "info [v] 设备监听线程已启动",
                             "info [v] 检测到设备插入: A", "info [v] 检测到设备拔出: A",
                             "info [v] 等待事件被取消，监听线程退出", "info [v] 设备监听线程已结束",
                             "info [v] 设备监听线程已正常结束", "info [v] 设备监听已停止"}) {
        EXPECT_TRUE(m_log.has(line)) << line;
    }
}

TEST_F(ListenerTest, StartAndStopRefuseTheWrongState) {
    EXPECT_EQ(drive().stop_listener().error().kind(), UkeyErrorKind::ListenerNotStarted);
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    EXPECT_EQ(drive().start_listener().error().kind(), UkeyErrorKind::ListenerAlreadyStarted);
    // The first thread carries on.
    insert("A");
    EXPECT_EQ(next_event().device_name, "A");
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_EQ(drive().stop_listener().error().kind(), UkeyErrorKind::ListenerNotStarted);

    // A second start clears the stop flag and runs a new thread.
    ASSERT_TRUE(drive().start_listener());
    EXPECT_FALSE(drive().listener_stop_flag->load());
    insert("B");
    EXPECT_EQ(next_event().device_name, "B");
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_EQ(m_log.count("info [v] 设备监听线程已启动"), 2u);
}

TEST_F(ListenerTest, ARefusedThreadIsAnIoErrorAndRecordsNothing) {
    drive().listener_spawn = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto refused = drive().start_listener();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), UkeyErrorKind::Io);
    EXPECT_EQ(refused.error().display(),
              "IO error: " + std::generic_category().message(EAGAIN) + " (os error " + std::to_string(EAGAIN) + ")");
    EXPECT_FALSE(drive().is_listener_running());
    EXPECT_EQ(drive().stop_listener().error().kind(), UkeyErrorKind::ListenerNotStarted);
    EXPECT_FALSE(m_log.has("设备监听已启动"));

    // Nothing half-started stands in the way of a later start.
    drive().listener_spawn = {};
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    insert("A");
    EXPECT_EQ(next_event().device_name, "A");
    ASSERT_TRUE(drive().stop_listener());
}

TEST_F(ListenerTest, UnknownKindsAreWarnedAndNotDelivered) {
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    m_token.expect_ok({{"cmd", "push_event"}, {"kind", 0}, {"name", "X"}});
    m_token.expect_ok({{"cmd", "push_event"}, {"kind", 3}, {"name", "Y"}});
    insert("A");
    // Events come in order, so A arriving first proves the two before it were not delivered.
    EXPECT_EQ(next_event(), (DeviceEvent{DeviceEvent::Kind::Inserted, "A"}));
    EXPECT_TRUE(m_log.has("warning [v] 收到未知事件类型: 0, 设备: X"));
    EXPECT_TRUE(m_log.has("warning [v] 收到未知事件类型: 3, 设备: Y"));
    ASSERT_TRUE(drive().stop_listener());
}

TEST_F(ListenerTest, EventsWithoutCallbackAreDroppedSilently) {
    ASSERT_TRUE(drive().start_listener());
    insert("A");
    ASSERT_TRUE(m_log.wait_for("[v] 检测到设备插入: A"));
    // The next wait has begun, so A's delivery is over.
    ASSERT_TRUE(wait_status([](const Json& s) { return s["waiters"] == 1; }));
    drive().set_event_callback(m_collect);
    insert("B");
    EXPECT_EQ(next_event().device_name, "B");
    EXPECT_EQ(m_log.count("warning"), 0u);
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_EQ(m_events.try_recv(), std::nullopt);
}

TEST_F(ListenerTest, AnEventReturnedAfterTheStopFlagIsNotDelivered) {
    drive().set_event_callback(m_collect);
    m_token.expect_ok({{"cmd", "hold_wait"}});
    ASSERT_TRUE(drive().start_listener());
    ASSERT_TRUE(wait_status([](const Json& s) { return s["waiters"] == 1; }));
    std::thread stopper([&] { EXPECT_TRUE(drive().stop_listener()); });
    // The held wait outlasts the stop's cancel; the insertion then ends it.
    ASSERT_TRUE(wait_status([](const Json& s) { return s["ignored_cancels"] >= 1; }));
    insert("A");
    stopper.join();
    EXPECT_EQ(m_events.try_recv(), std::nullopt);
    EXPECT_TRUE(m_log.has("info [v] 收到停止信号，监听线程退出"));
    EXPECT_FALSE(m_log.has("检测到设备插入"));

    // That stop's cancel met a wait returning an event, so the vendor may still hold it (the knob
    // stands in for one that does): the first wait after the next start ending with it is no error.
    m_token.expect_ok({{"cmd", "release_wait"}});
    const Json kept_cancel = {{"cmd", "fail"}, {"export", "SKF_WaitForDevEvent"}, {"code", "0x0A000022"}, {"count", 1}};
    m_token.expect_ok(kept_cancel);
    expect_clean_restart("B");
    // Only that first wait is forgiven.
    m_token.expect_ok(kept_cancel);
    ASSERT_TRUE(drive().start_listener());
    ASSERT_TRUE(m_log.wait_for("error [v] 等待设备事件时出错: "));
    ASSERT_TRUE(drive().stop_listener());
}

// A stop while the thread is between waits (here in the callback) sends no cancel for the vendor to
// keep: the first wait after the next start waits for the first event, with no error line.
TEST_F(ListenerTest, AStopBetweenWaitsLeavesNoCancelForTheNextStart) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> delivering{false};
    drive().set_event_callback([&, released](DeviceEvent event) {
        delivering = true;
        released.wait();
        m_collect(std::move(event));
    });
    ASSERT_TRUE(drive().start_listener());
    insert("A");
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!delivering && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(delivering);
    std::thread stopper([&] { EXPECT_TRUE(drive().stop_listener()); });
    while (!drive().listener_stop_flag->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    stopper.join();
    EXPECT_EQ(next_event().device_name, "A");
    EXPECT_EQ(m_token.expect_ok({{"cmd", "status"}})["kept_cancel"], false);

    drive().set_event_callback(m_collect);
    expect_clean_restart("B");
}

TEST_F(ListenerTest, AFailingWaitIsLoggedAndRetriedAfterAPause) {
    m_token.expect_ok({{"cmd", "fail"}, {"export", "SKF_WaitForDevEvent"}, {"code", "0x0A000001"}, {"count", 3}});
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    ASSERT_TRUE(m_log.wait_for("error [v] 等待设备事件时出错: SKF error: code=0x0a000001, message=", 3));
    insert("A");
    EXPECT_EQ(next_event().device_name, "A");
    ASSERT_TRUE(drive().stop_listener());

    std::vector<std::int64_t> waits;
    for (const auto& call : m_token.calls()) {
        if (call["export"] == "SKF_WaitForDevEvent") waits.push_back(call["ms"].get<std::int64_t>());
    }
    ASSERT_GE(waits.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(waits[i] - waits[i - 1], 100) << i;
}

// A name that does not fit the wait's 256 bytes is one error; the events after it still arrive.
TEST_F(ListenerTest, AnOversizedNameIsOneErrorAndLaterEventsArrive) {
    drive().set_event_callback(m_collect);
    m_token.expect_ok({{"cmd", "push_event"}, {"kind", 1}, {"name", std::string(300, 'n')}});
    ASSERT_TRUE(drive().start_listener());
    insert("A");
    EXPECT_EQ(next_event(), (DeviceEvent{DeviceEvent::Kind::Inserted, "A"}));
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_EQ(m_log.count("error [v] 等待设备事件时出错: SKF error: code=0x0a000020"), 1u);
}

TEST_F(ListenerTest, AFailingCancelIsWarnedAndTheStopGoesOn) {
    m_token.expect_ok({{"cmd", "fail"}, {"export", "SKF_CancelWaitForDevEvent"}, {"code", "0x0A000001"}});
    drive().set_event_callback(m_collect);
    ASSERT_TRUE(drive().start_listener());
    ASSERT_TRUE(wait_status([](const Json& s) { return s["waiters"] == 1; }));
    std::thread stopper([&] { EXPECT_TRUE(drive().stop_listener()); });
    ASSERT_TRUE(m_log.wait_for("warning [v] 取消等待事件时出错: SKF error: code=0x0a000001"));
    // The wait the failed cancel left running ends with the next event, which is not delivered.
    insert("A");
    stopper.join();
    EXPECT_EQ(m_events.try_recv(), std::nullopt);
    EXPECT_TRUE(m_log.has("info [v] 设备监听已停止"));
}

TEST_F(ListenerTest, ReleaseLeavesAStuckListenerRunningWithTheLibraryLoaded) {
    m_token.expect_ok({{"cmd", "hold_wait"}});
    ASSERT_TRUE(drive().start_listener());
    ASSERT_TRUE(wait_status([](const Json& s) { return s["waiters"] == 1; }));
    std::weak_ptr<const platform::DynamicLibrary> library = m_token.drive->library;
    // The end signal the thread leaves as its body ends: logging it is over then.
    std::shared_ptr<vekta::ListenerEnd> end;
    {
        std::lock_guard lock(m_token.drive->listener_mutex);
        end = m_token.drive->listener_handle->end;
    }

    const auto before = std::chrono::steady_clock::now();
    m_token.drive.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(m_log.has("warning [v] 监听线程 3s 未退出（WaitForDevEvent 可能卡死），detach 线程"));

    // The thread left behind holds its own share of the library.
    auto loaded = library.lock();
    ASSERT_TRUE(loaded);
    m_token.expect_ok({{"cmd", "release_wait"}});  // the teardown's cancel now ends the wait
    ASSERT_TRUE(end->wait_for(kBound));
    EXPECT_TRUE(m_log.has("info [v] 设备监听线程已结束"));
    // The thread lets go of its share as it ends; ours, the last, unloads the library on this thread.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (loaded.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(loaded.use_count(), 1);
    loaded.reset();
    EXPECT_TRUE(library.expired());
}

TEST_F(ListenerTest, ReleaseJoinsARunningListenerAndIsSilentForANeverStartedOne) {
    ASSERT_TRUE(drive().start_listener());
    m_token.drive.reset();
    EXPECT_TRUE(m_log.has("info [v] 监听线程已正常退出"));

    SkfToken quiet({.vendor = "q"});
    quiet.drive.reset();
    EXPECT_EQ(m_log.count("[q]"), 0u);
}

TEST_F(ListenerTest, AThrowingCallbackPoisonsTheSlot) {
    drive().set_event_callback([](DeviceEvent) { throw std::runtime_error("callback failed"); });
    ASSERT_TRUE(drive().start_listener());
    insert("A");
    ASSERT_TRUE(m_log.wait_for("error [v] 设备监听线程异常退出: callback failed"));

    drive().set_event_callback(m_collect);
    EXPECT_TRUE(m_log.has("warning [v] 设置事件回调失败: Mutex 被 poisoned"));
    drive().clear_event_callback();
    EXPECT_TRUE(m_log.has("warning [v] 清除事件回调失败: Mutex 被 poisoned"));
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_TRUE(m_log.has("warning [v] 设备监听线程异常结束"));

    ASSERT_TRUE(drive().start_listener());
    insert("B");
    ASSERT_TRUE(m_log.wait_for("warning [v] 触发插入回调失败: Mutex 被 poisoned"));
    ASSERT_TRUE(drive().stop_listener());
    EXPECT_EQ(m_events.try_recv(), std::nullopt);
}

}  // namespace

namespace {

TEST(WaitPacer, AWaitThatKeepsReturningAtOnceWaitsLongerEachTimeAndOneThatBlockedStartsAfresh) {
    struct Step {
        std::chrono::milliseconds waited;
        bool failed;
        std::chrono::milliseconds pause;
    };
    const Step steps[] = {
        {0ms, false, 100ms},  {1ms, true, 200ms},   {49ms, false, 400ms}, {0ms, false, 800ms},
        {0ms, false, 1600ms}, {0ms, true, 3200ms},  {0ms, false, 5000ms}, {0ms, false, 5000ms},
        {2s, false, 0ms},     {0ms, false, 100ms},  {50ms, true, 100ms},  {10s, true, 100ms},
        {3s, false, 0ms},     {0ms, true, 100ms},
    };
    vekta::WaitPacer pacer;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pacer.after(steps[i].waited, steps[i].failed), steps[i].pause);
    }
}

// A library whose wait returns at once every time, with nothing to report or with an error (one
// without device events): the thread does not spin, its line is written three times, and the
// release still ends the thread in its pause at once.
TEST_F(ListenerTest, AWaitThatKeepsReturningAtOnceIsPacedAndItsLineLimited) {
    struct Case {
        const char* name;
        const char* code;
        const char* line;
    };
    const Case cases[] = {
        {"success with kind 0", "0x00000000", "warning [v] 收到未知事件类型: 0, 设备: "},
        {"an error", "0x0A000003", "error [v] 等待设备事件时出错: SKF error: code=0x0a000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SkfToken token({.vendor = "v"});
        token.expect_ok({{"cmd", "fail"}, {"export", "SKF_WaitForDevEvent"}, {"code", c.code}, {"count", -1}});
        token.drive->listener_teardown_limit = 1500ms;
        ASSERT_TRUE(token.drive->start_listener());
        // Waits at 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s; then a pause of 3.2 s.
        std::this_thread::sleep_for(3500ms);
        std::size_t waits = 0;
        for (const auto& call : token.calls()) waits += call["export"] == "SKF_WaitForDevEvent" ? 1 : 0;
        EXPECT_GE(waits, 2u);
        EXPECT_LE(waits, 7u);
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), 3u);
        token.drive.reset();
        EXPECT_TRUE(log.has("info [v] 监听线程已正常退出"));
    }
}

}  // namespace
