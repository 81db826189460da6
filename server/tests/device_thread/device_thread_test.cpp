/*
 * Runs a device session against the software token and checks what it leaves outside: replies, bus
 * events, log lines, library calls and the registry entry. The first fixture puts the session on
 * its own thread, and each test drives it through the command channel and a stop flag shared with
 * the registry entry. Handlers go into the table before start(), since the running thread reads
 * that table through a pointer. Tests wait for an event or a reply before they look at the log or
 * the registry, which gives the two threads their order. The last tests need no device thread:
 * they call the operation runner and the container rule directly.
 */
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../device_support.hpp"
#include "async/thread_channel.hpp"
#include "crash_dump/panic.hpp"
#include "device_manager/registry.hpp"
#include "device_thread/container_target.hpp"
#include "device_thread/device_thread.hpp"
#include "device_thread/operations.hpp"
#include "protocol/response.hpp"
#include "testing/log_capture.hpp"
#include "testing/skf_token.hpp"

namespace {

using namespace talv::server;
using namespace talv::server::test;
using device_manager::DeviceEntry;
using device_manager::DeviceRegistry;
using device_manager::DeviceState;
using device_thread::ContainerTarget;
using device_thread::DeviceCommand;
using device_thread::DeviceSession;
using device_thread::DeviceThreadOptions;
using device_thread::OperationTable;
using device_thread::OpInputs;
using protocol::WsEvent;
using protocol::WsResponse;
using talv::async::OneshotStatus;
using talv::testing::LogCapture;
using talv::testing::SkfToken;

// Several expected log lines spell this name out, so a change here must be made there too.
constexpr const char* kDevice = "Key A";

// Echoes the command's id and op, which lets a test tell by the reply which command was answered.
WsResponse ok_reply(OpInputs& in) { return protocol::make_success_response(in.command.id, in.command.op, Json::object()); }

// One device thread on a test thread, over a test-owned channel and a registry entry as the manager
// inserts it.
class DeviceThreadTest : public ::testing::Test {
protected:
    // The thread uses the token, the table and the bus of this fixture, so it must end before the
    // members are destroyed. A test that has already joined leaves the thread not joinable and
    // skips this; a test that failed halfway is covered, since a joinable std::thread that is
    // destroyed terminates the process.
    ~DeviceThreadTest() override {
        if (m_thread.joinable()) {
            m_stop->store(true);
            m_commands = {};
            m_thread.join();
        }
    }

    // A `connecting` entry as the manager inserts it, sharing the test's stop flag and sender.
    device_thread::CommandReceiver insert_entry() {
        // The sender is copied for the test and then moved into the entry, so two senders keep the
        // channel open. Dropping m_commands alone does not disconnect the thread while the entry
        // still stands.
        auto [sender, receiver] = talv::async::make_thread_channel<DeviceCommand>();
        m_commands = sender;
        DeviceEntry entry;
        entry.command_sender = std::move(sender);
        entry.device_name = kDevice;
        entry.vendor = "v";
        // The same flag object, not a copy of its value: the test, the entry and the thread see
        // one stop signal.
        entry.stop_flag = m_stop;
        device_manager::registry_insert_entry(*m_registry, std::move(entry));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(receiver);
    }

    // Builds the token, then the registry entry, then the thread, because the thread looks up its
    // own record by vendor, name and stop flag as soon as it runs. Whatever the caller put in
    // options.operations is replaced by the fixture's table; the other options pass through.
    void start(const Json& state, DeviceThreadOptions options = {}) {
        m_token.emplace(SkfToken::Options{.vendor = "v", .state = state});
        auto receiver = insert_entry();
        options.operations = &m_table;
        // The lambda is mutable because the receiver it captured is moved on into the session.
        // Options are captured by value, as the caller's object may be gone while the thread runs.
        m_thread = std::thread([this, receiver = std::move(receiver), options]() mutable {
            // An exception that leaves the function of a std::thread terminates the process, so
            // the session runs under the root guard; the test with the throwing clock depends on
            // this.
            crash_dump::guard_root([&] {
                device_thread::run_device_thread(m_token->drive, "v", kDevice, std::move(receiver), m_stop,
                                                 device_manager::registry_record(m_registry, "v", kDevice, m_stop), m_bus,
                                                 options);
            });
        });
    }

    // Queues a command and hands back the receiving half of its reply channel. A closed command
    // channel throws here, so the test fails at the send and not later at a reply that cannot
    // come.
    talv::async::OneshotReceiver<WsResponse> send(std::string op, std::string id = "r1",
                                                  std::optional<std::string> app = std::nullopt) {
        auto sent = make_command(std::move(op), std::move(id), std::move(app));
        if (!m_commands.send(std::move(sent.command))) throw std::runtime_error("command channel closed");
        // A member of a local is not moved implicitly on return either.
        return std::move(sent.reply);
    }

    // Raises the stop flag and waits for the thread to end.
    void stop_and_join() {
        // After the join the thread is no longer joinable, so the fixture's destructor leaves it
        // alone.
        m_stop->store(true);
        m_thread.join();
    }

    std::vector<std::string> exports_called() const {
        std::vector<std::string> names;
        for (const auto& call : m_token->calls()) names.push_back(call["export"]);
        return names;
    }
    // Compares names only, so it tells that an export was called, not with which arguments or in
    // which order.
    bool called(std::string_view name) const {
        const auto names = exports_called();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Declared first and therefore destroyed last, after the members that may still log.
    LogCapture m_log;
    std::optional<SkfToken> m_token;
    std::shared_ptr<DeviceRegistry> m_registry = std::make_shared<DeviceRegistry>();
    talv::async::EventSender<WsEvent> m_bus = talv::async::make_event_bus<WsEvent>().first;
    // Subscribed before any thread starts, so the first event of a session cannot be missed. It
    // has to stay below m_bus, from which it is initialised.
    talv::async::EventReceiver<WsEvent> m_events = m_bus.subscribe();
    OperationTable m_table;
    device_manager::StopFlag m_stop = std::make_shared<std::atomic<bool>>(false);
    device_thread::CommandSender m_commands;
    std::thread m_thread;
};

// Breaks the set-up at four stages. Each time the thread must announce the failure, then the
// removal, and take its entry out of the registry without being told to stop.
TEST_F(DeviceThreadTest, FailedSetUpsAnnounceTheirReasonAndDisconnectOnlyWhatWasConnected) {
    struct Case {
        const char* name;
        Json device;
        std::optional<Json> failure;  // a `fail` command for the token
        std::string reason_prefix;
        // False where connecting itself failed: there is then no connection to give back.
        bool disconnects;
    };
    const Case cases[] = {
        {"no application", device_state(kDevice, {}), std::nullopt, "设备无应用", true},
        {"absent token", device_state(kDevice, {{"APP", {"c"}}}, false), std::nullopt,
         "connect: SKF error: code=0x0a000023", false},
        {"application list refused", device_state(kDevice, {{"APP", {"c"}}}),
         Json{{"cmd", "fail"}, {"export", "SKF_EnumApplication"}, {"code", "0x0A000001"}},
         "enumerate_applications: SKF error: code=0x0a000001", true},
        {"container refused", device_state(kDevice, {{"APP", {"c"}}}),
         Json{{"cmd", "fail"}, {"export", "SKF_OpenContainer"}, {"code", "0x0A000001"}},
         "open_container: SKF error: code=0x0a000001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_stop = std::make_shared<std::atomic<bool>>(false);
        // The failure must be armed before the thread runs: a token loaded with the state, then the knob.
        auto state = token_state({c.device});
        // A new token per case also starts a new call record, on which called() below relies: the
        // disconnect of the first case must not show up in the second, which expects none. The
        // thread of the case before has been joined, so nothing still uses the old token.
        m_token.emplace(SkfToken::Options{.vendor = "v", .state = state});
        if (c.failure) m_token->expect_ok(*c.failure);
        // insert_entry() runs in the capture, on the test's thread, so the entry exists before the
        // new thread asks for its record. start() is not used here because it would build the
        // token and run the thread in one go, leaving no moment to arm the failure.
        std::thread thread([&, receiver = insert_entry()]() mutable {
            device_thread::run_device_thread(m_token->drive, "v", kDevice, std::move(receiver), m_stop,
                                             device_manager::registry_record(m_registry, "v", kDevice, m_stop), m_bus);
        });
        // The session ends by itself after a failed set-up. Its events wait in the subscription
        // made earlier, so they can be read after the join.
        thread.join();

        const WsEvent failed = next_event(m_events);
        EXPECT_EQ(failed.event, "device_inserted_failed");
        EXPECT_EQ(failed.device_name, kDevice);
        EXPECT_EQ(failed.vendor, "v");
        ASSERT_TRUE(failed.reason);
        // rfind with position 0 tries a match at the very start alone, so a result of 0 means
        // "begins with".
        EXPECT_EQ(failed.reason->rfind(c.reason_prefix, 0), 0u) << *failed.reason;
        EXPECT_FALSE(failed.app_name);
        EXPECT_FALSE(failed.container_name);
        const WsEvent removed = next_event(m_events);
        EXPECT_EQ(removed.event, "device_removed");
        EXPECT_FALSE(removed.reason);
        EXPECT_EQ(called("SKF_DisConnectDev"), c.disconnects);
        // The log is shared by the cases, but the line ends in this case's own reason, which keeps
        // it from matching an earlier one.
        EXPECT_TRUE(m_log.has("device_thread warning [v] 设备会话建立失败: device=Key A err=" + *failed.reason));
        EXPECT_FALSE(device_manager::registry_lookup_entry(*m_registry, "v", kDevice));
    }
}

// Two applications and three containers are on offer; APP1 and its c1 win because they are listed
// first.
TEST_F(DeviceThreadTest, ReadySessionTakesTheFirstApplicationAndContainerInListOrder) {
    start(token_state({device_state(kDevice, {{"APP1", {"c1", "c2"}}, {"APP2", {"c3"}}})}));
    const WsEvent inserted = next_event(m_events);
    EXPECT_EQ(inserted.event, "device_inserted");
    EXPECT_EQ(inserted.app_name, "APP1");
    EXPECT_EQ(inserted.container_name, "c1");
    EXPECT_FALSE(inserted.reason);
    // Neither the log nor the registry is waited for: the session must have logged and marked its
    // entry ready before it publishes device_inserted.
    EXPECT_TRUE(m_log.has("device_thread info [v] 设备会话就绪: device=Key A app=APP1 container=Some(\"c1\")"));
    const auto route = device_manager::registry_lookup_entry(*m_registry, "v", kDevice);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->state, DeviceState::Ready);
    EXPECT_EQ(route->app_name, "APP1");
    EXPECT_EQ(route->container_name, "c1");
}

// A missing application fails the set-up, a missing container does not: the event and the entry
// just carry no container name.
TEST_F(DeviceThreadTest, ApplicationWithoutContainerIsReadyWithoutOne) {
    start(token_state({device_state(kDevice, {{"APP", {}}})}));
    const WsEvent inserted = next_event(m_events);
    EXPECT_EQ(inserted.event, "device_inserted");
    EXPECT_EQ(inserted.app_name, "APP");
    EXPECT_FALSE(inserted.container_name);
    EXPECT_TRUE(m_log.has("[v] 设备会话就绪: device=Key A app=APP container=None"));
    const auto route = device_manager::registry_lookup_entry(*m_registry, "v", kDevice);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->state, DeviceState::Ready);
    EXPECT_FALSE(route->container_name);
}

// The table stays empty, so "foo" has no row. The refusal must still carry the id and op of the
// command, by which the requester matches it.
TEST_F(DeviceThreadTest, UnknownOperationIsRefusedAndTheThreadServesOn) {
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    auto first = send("foo", "r1");
    auto reply = await_reply(first);
    ASSERT_EQ(reply.status, OneshotStatus::Value);
    EXPECT_FALSE(reply.value->ok);
    EXPECT_EQ(reply.value->id, "r1");
    EXPECT_EQ(reply.value->op, "foo");
    ASSERT_TRUE(reply.value->error);
    EXPECT_EQ(reply.value->error->code, "PROTO_INVALID_OP");
    EXPECT_EQ(reply.value->error->message, "未知操作: foo");
    EXPECT_FALSE(reply.value->error->details);
    // A second command under another id shows that the loop survived the refusal.
    auto second = send("foo", "r2");
    EXPECT_EQ(await_reply(second).value->id, "r2");
}

// The requester gets a fixed code and text; what the exception said, "boom", goes to the log.
TEST_F(DeviceThreadTest, ThrowingOperationAnswersInternalErrorAndTheThreadServesOn) {
    m_table.add("explode", {[](OpInputs&) -> WsResponse { throw std::runtime_error("boom"); }});
    m_table.add("noop", {ok_reply});
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    auto exploding = send("explode", "r1");
    auto reply = await_reply(exploding);
    ASSERT_EQ(reply.status, OneshotStatus::Value);
    ASSERT_TRUE(reply.value->error);
    EXPECT_EQ(reply.value->error->code, "INTERNAL_ERROR");
    EXPECT_EQ(reply.value->error->message, "内部错误");
    EXPECT_TRUE(m_log.has("boom"));
    auto next = send("noop", "r2");
    EXPECT_TRUE(await_reply(next).value->ok);
}

// The limit itself is not slow. The scripted clock gives the three commands 1s, 1001ms and 850us:
// the first stays at debug level, the second, one millisecond over, becomes a warning, and the
// third shows the unit changing with the size.
TEST_F(DeviceThreadTest, OperationsOverOneSecondAreLoggedAsSlow) {
    // Each operation reads the clock twice: before and after.
    auto ticks = std::make_shared<std::deque<std::chrono::nanoseconds>>(std::deque<std::chrono::nanoseconds>{
        0ns, 1s, 0ns, 1001ms, 0ns, 850us});
    auto mutex = std::make_shared<std::mutex>();
    DeviceThreadOptions options;
    // Each call uses up one reading, and the list holds exactly two for each of the three
    // commands. Sending another command needs two more readings, since front() on an empty deque
    // is undefined.
    options.clock = [ticks, mutex] {
        std::lock_guard lock(*mutex);
        const auto at = ticks->front();
        ticks->pop_front();
        return std::chrono::steady_clock::time_point(at);
    };
    m_table.add("noop", {ok_reply});
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}), options);
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    for (const char* id : {"a", "b", "c"}) {
        auto reply = send("noop", id);
        ASSERT_TRUE(await_reply(reply).value->ok);
    }
    // The reply can arrive before the duration is logged, so the test waits for the last command's
    // line. One thread serves the commands in turn, so the lines of a and b are there by then.
    ASSERT_TRUE(m_log.wait_for("req_id=c"));
    EXPECT_TRUE(m_log.has("device_thread debug [Key A] op 执行耗时 1s: op=noop req_id=a"));
    EXPECT_TRUE(m_log.has("device_thread warning [Key A] op 执行耗时 1.001s（慢 op）: op=noop req_id=b"));
    EXPECT_TRUE(m_log.has("device_thread debug [Key A] op 执行耗时 850µs: op=noop req_id=c"));
}

// The clock is read around the handler, outside the guard that turns a handler's exception into a
// reply, so its throw leaves the loop at the first command. Clean-up must still run: removal
// event, disconnect, entry gone.
TEST_F(DeviceThreadTest, AnEscapeFromTheLoopEndsTheThreadAfterItsCleanUp) {
    DeviceThreadOptions options;
    options.clock = []() -> std::chrono::steady_clock::time_point { throw std::runtime_error("clock gone"); };
    m_table.add("noop", {ok_reply});
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}), options);
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    auto unanswered = send("noop", "r1");
    // The command went with the escape: its requester sees the channel closed, not a hang.
    EXPECT_EQ(await_reply(unanswered).status, OneshotStatus::Closed);
    EXPECT_EQ(next_event(m_events).event, "device_removed");
    // No stop flag was raised; the join returns because the escape ended the thread. It also makes
    // sure that the log lines checked next have been written.
    m_thread.join();
    EXPECT_TRUE(m_log.has("clock gone"));
    EXPECT_TRUE(m_log.has("info [Key A] 设备线程退出"));
    EXPECT_TRUE(called("SKF_DisConnectDev"));
    // No entry is left behind that would route requests to a thread that is gone.
    EXPECT_FALSE(device_manager::registry_lookup_entry(*m_registry, "v", kDevice));
}

// Two channels fix the order of events: one reports that the handler has begun, the other holds it
// there until the flag is up and a second command is queued.
TEST_F(DeviceThreadTest, StopDuringAnOperationDeliversItsReplyThenDropsTheQueue) {
    auto [started_tx, started_rx] = talv::async::make_thread_channel<int>();
    auto [gate_tx, gate_rx] = talv::async::make_thread_channel<int>();
    // Held by shared pointer so that copies of the handler wait on the same receiver.
    auto gate = std::make_shared<talv::async::ThreadReceiver<int>>(std::move(gate_rx));
    m_table.add("slow", {[started_tx, gate](OpInputs& in) {
                    (void)started_tx.send(1);
                    (void)gate->recv_for(kBound);
                    // The wait above ends after the bound even if the gate is never opened, so a
                    // failing test cannot block the join for good.
                    return ok_reply(in);
                }});
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    auto slow = send("slow", "r1");
    // Without this wait the flag could be up before r1 is taken from the queue, and r1 would then
    // be dropped like r2.
    ASSERT_EQ(started_rx.recv_for(kBound).status, talv::async::RecvStatus::Value);
    m_stop->store(true);
    // Sent while r1 still holds the thread, so it is surely in the queue when the loop next looks
    // at the flag.
    auto queued = send("slow", "r2");
    (void)gate_tx.send(1);
    auto reply = await_reply(slow);
    ASSERT_EQ(reply.status, OneshotStatus::Value);
    EXPECT_TRUE(reply.value->ok);
    // Closed, not a value: the flag counts before the next command, and a dropped command takes
    // its reply sender with it.
    EXPECT_EQ(await_reply(queued).status, OneshotStatus::Closed);
    EXPECT_EQ(next_event(m_events).event, "device_removed");
    EXPECT_TRUE(m_log.has("device_thread info [Key A] 设备线程收到停止信号，退出 op 循环"));
    // Checked before the join, so the exit line must be logged ahead of the device_removed event
    // just read.
    EXPECT_TRUE(m_log.has("device_thread info [Key A] 设备线程退出"));
    m_thread.join();
}

TEST_F(DeviceThreadTest, ReplyWhoseRequesterLeftIsDroppedAndTheThreadGoesOn) {
    m_table.add("noop", {ok_reply});
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    {
        auto abandoned = send("noop", "gone");
        abandoned.close();
    }
    // The same thread serves both commands in turn, so an answer to r2 means that the abandoned
    // one is over and did not stop the loop.
    auto sentinel = send("noop", "r2");
    auto reply = await_reply(sentinel);
    ASSERT_EQ(reply.status, OneshotStatus::Value);
    EXPECT_EQ(reply.value->id, "r2");
    EXPECT_TRUE(m_log.has("req_id=gone"));
}

// No command is sent and both senders stay alive, so neither a message nor a disconnect can wake
// the thread: it has to notice the flag while it waits on an empty queue.
TEST_F(DeviceThreadTest, IdleThreadStopsOnceItsFlagIsRaised) {
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    m_stop->store(true);
    const WsEvent removed = next_event(m_events);
    EXPECT_EQ(removed.event, "device_removed");
    EXPECT_EQ(removed.vendor, "v");
    EXPECT_FALSE(removed.app_name);
    m_thread.join();
    EXPECT_TRUE(m_log.has("[Key A] 设备线程收到停止信号，退出 op 循环"));
    EXPECT_FALSE(device_manager::registry_lookup_entry(*m_registry, "v", kDevice));
    EXPECT_TRUE(called("SKF_CloseContainer"));
    EXPECT_TRUE(called("SKF_CloseApplication"));
    EXPECT_TRUE(called("SKF_DisConnectDev"));
}

// The flag stays down here; the loop ends because no sender is left. The entry now under the same
// vendor and name belongs to another session, and the leaving thread must not remove it.
TEST_F(DeviceThreadTest, DisconnectedChannelEndsTheThreadAndLeavesASuccessorsEntryAlone) {
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    // The manager replaces the entry: the old sender goes with it, the test drops its own.
    auto [successor_tx, successor_rx] = talv::async::make_thread_channel<DeviceCommand>();
    DeviceEntry successor;
    successor.command_sender = std::move(successor_tx);
    successor.device_name = kDevice;
    successor.vendor = "v";
    // A flag of its own marks this entry as different from the one the running thread was started
    // with.
    successor.stop_flag = std::make_shared<std::atomic<bool>>(false);
    device_manager::registry_insert_entry(*m_registry, std::move(successor));
    m_commands = {};
    EXPECT_EQ(next_event(m_events).event, "device_removed");
    m_thread.join();
    EXPECT_TRUE(m_log.has("[Key A] op 通道断开，设备线程退出"));
    const auto route = device_manager::registry_lookup_entry(*m_registry, "v", kDevice);
    ASSERT_TRUE(route);
    // Still in the state it was inserted with, so the old thread neither removed nor changed it.
    EXPECT_EQ(route->state, DeviceState::Connecting);
}

// The token disappears while container, application and connection are open. Every one of the
// three closes then fails, and each must be tried and logged all the same, before the entry goes.
TEST_F(DeviceThreadTest, CleanUpAfterRemovalLogsEachFailedCloseAndCompletes) {
    start(token_state({device_state(kDevice, {{"APP", {"c"}}})}));
    ASSERT_EQ(next_event(m_events).event, "device_inserted");
    // Has to come before the stop, or the closes would run against a token that is still there.
    m_token->expect_ok({{"cmd", "remove"}, {"device", kDevice}});
    stop_and_join();
    EXPECT_EQ(next_event(m_events).event, "device_removed");
    for (const char* line : {"warning [Key A] cleanup close_container 失败: SKF error: code=0x0a000023",
                             "warning [Key A] cleanup close_application 失败: SKF error: code=0x0a000023",
                             "warning [Key A] cleanup disconnect 失败: SKF error: code=0x0a000023",
                             "info [Key A] 设备线程退出"}) {
        EXPECT_TRUE(m_log.has(line)) << line;
    }
    EXPECT_FALSE(device_manager::registry_lookup_entry(*m_registry, "v", kDevice));
}

// The operation table on its own, with a session the test builds.
class OperationTableTest : public ::testing::Test {
protected:
    // Calls the runner directly, with no thread or registry. The command gets a fresh reply
    // channel in place of the one make_command gave it, whose receiver the callers discard.
    WsResponse run(device_thread::DeviceCommand command) {
        auto [reply_tx, reply_rx] = talv::async::make_oneshot<WsResponse>();
        command.reply = std::move(reply_tx);
        device_thread::run_device_op(m_drive, m_session, std::move(command), m_table);
        auto reply = await_reply(reply_rx);
        if (reply.status != OneshotStatus::Value) throw std::runtime_error("no reply");
        return std::move(*reply.value);
    }

    std::shared_ptr<vekta::Drive> m_drive;  // no handler here calls the library
    DeviceSession m_session;
    OperationTable m_table;
};

// The default session has no device handle, so a row marked Required is answered before its
// handler is reached. With a handle set, the same command goes through.
TEST_F(OperationTableTest, DeviceHandleRowsAnswerNotConnectedWithoutCallingTheHandler) {
    bool called = false;
    m_table.add("gen_random", {[&](OpInputs& in) {
                                   called = true;
                                   return ok_reply(in);
                               },
                               device_thread::DeviceHandle::Required});
    auto reply = run(make_command("gen_random", "r9").command);
    EXPECT_FALSE(called);
    EXPECT_EQ(reply.id, "r9");
    EXPECT_EQ(reply.op, "gen_random");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, "DEVICE_NOT_CONNECTED");
    EXPECT_EQ(reply.error->message, "设备未连接");
    EXPECT_FALSE(reply.error->details);

    // Any non-null value will do, because the handler never passes it to the library.
    m_session.device_handle = reinterpret_cast<DEVHANDLE>(0x1);
    EXPECT_TRUE(run(make_command("gen_random").command).ok);
    EXPECT_TRUE(called);
}

// Handlers read the resolved values from their inputs: a bare command falls back to the session's
// application and container.
TEST_F(OperationTableTest, HandlersGetTheResolvedApplicationAndContainerTarget) {
    m_session.current_app = "APP";
    m_session.current_container = "own";
    std::string app;
    ContainerTarget target;
    m_table.add("probe", {[&](OpInputs& in) {
                    app = in.app_name;
                    target = in.target;
                    return ok_reply(in);
                }});
    run(make_command("probe").command);
    EXPECT_EQ(app, "APP");
    EXPECT_EQ(target, ContainerTarget::named("own"));
    // A connection with an application of its own must open a container too.
    run(make_command("probe", "r2", "APP2").command);
    EXPECT_EQ(app, "APP2");
    EXPECT_EQ(target, ContainerTarget::not_chosen());
}

// A container named by the command wins, with or without an application. An application alone
// gives not_chosen, even though the session has a container, and the session's container counts
// when the command names neither. With nothing on either side the target is missing.
TEST(ContainerTargetTest, RuleOverCommandAndSession) {
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        Opt command_app;
        Opt command_container;
        Opt session_container;
        ContainerTarget expected;
    };
    const Case cases[] = {
        {"app and container", "A", "c", "own", ContainerTarget::named("c")},
        {"app without container", "A", std::nullopt, "own", ContainerTarget::not_chosen()},
        {"container without app", std::nullopt, "c", "own", ContainerTarget::named("c")},
        {"nothing: the session's", std::nullopt, std::nullopt, "own", ContainerTarget::named("own")},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, ContainerTarget::missing()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSession session;
        session.current_container = c.session_container;
        EXPECT_EQ(device_thread::resolve_container_target(c.command_app, c.command_container, session), c.expected);
    }
}

}  // namespace
