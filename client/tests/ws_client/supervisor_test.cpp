/*
 * Runs the sidecar supervisor against a stub executable, or against an empty folder, and checks
 * what it does on failed starts, exits, signals, stops and a port already in use. A test builds a
 * Supervised world, adjusts its timings, port or files, and only then calls supervise(), which
 * starts the coroutine on the world's runtime. From there the two sides meet in the shared cells,
 * the published link state and the captured log. The coroutine's end sets `done`, and tests wait
 * for it before reading final results. The stub's behaviour is chosen through TALV_STUB_MODE, set
 * before supervision starts.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "link_support.hpp"
#include "services/ws_client/sidecar.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_scripted_server.hpp"
#include "utils/process.hpp"

namespace {

using namespace talv::services::ws_client;
using talv::test::eventually;
using talv::test::free_port;
using talv::test::LinkWorld;
using talv::test::Stub;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sidecar folder holding the stub as its program, and the supervisor running on it.
struct Supervised : LinkWorld {
    // The cells are reset to "no child, not running" so that a later nonzero pid or true flag can
    // only come from the supervisor. The shortened waits let a full round of four failed starts
    // end in milliseconds; tests that need a long wait override them before supervise().
    Supervised() : port(free_port()), port_env("TALV_STUB_PORT", std::to_string(port)) {
        cells.sidecar_pid->store(0);
        cells.running->store(false);
        supervisor.countdown_step = 1ms;
        supervisor.backoff = [](std::uint32_t) { return 5ms; };
        supervisor.owner_shutdown_limit = 3s;
        supervisor.after_owner_shutdown = 1ms;
        supervisor.after_owner_kill = 1ms;
    }
    // The order matters: stop is raised first so that the kill is not answered with a restart. The
    // zero check is needed because kill() with pid 0 signals the caller's whole process group,
    // which would take the test run down. The wait comes last since the coroutine's callbacks
    // write to members of this object.
    ~Supervised() {
        cells.stop->raise();
        if (const auto pid = cells.sidecar_pid->load()) ::kill(static_cast<pid_t>(pid), SIGKILL);
        eventually([&] { return done.load(); }, 60s);
    }
    // copy_file without options throws when the target exists, so a test that replaces the program
    // has to remove the old file first.
    void install_stub() { fs::copy_file(TALV_SIDECAR_STUB, sidecar_program(dir.path())); }
    // Reads `port` and `supervisor` at the moment of the call, so tests change them beforehand.
    // The completion handler sets `done` whether the coroutine returned or threw; `done` alone
    // does not prove a normal end.
    void supervise() {
        boost::asio::co_spawn(runtime->executor(),
                              run_sidecar_supervisor(dir.path(), port, link, cells.sidecar_pid, cells.running, cells.stop,
                                                     cells.sidecar_listener, supervisor,
                                                     [this] {
                                                         // Told after the status is published.
                                                         gave_up_with.push_back(read_link_status(*link).connection_state);
                                                     }),
                              [this](std::exception_ptr) { done.store(true); });
    }

    talv::test::TempDir dir{"sidecar"};
    // Has to stay declared before port_env, whose initialiser turns this value into text; members
    // are initialised in declaration order.
    std::uint16_t port;
    talv::test::ScopedEnv port_env;
    SupervisorTimings supervisor;
    std::atomic<bool> done{false};
    // The link's state each time the supervisor told it gave up; read once it is done.
    std::vector<ConnectionState> gave_up_with;
};

// Waits until some process owns the port, whichever it is. Tests use it to be sure a stub is up
// before they act on it.
bool listening(std::uint16_t port) {
    return eventually([&] { return talv::utils::find_port_owner(port).has_value(); }, 30s);
}

// No stub is installed, so each spawn fails with "No such file or directory". Four failures are
// the first start plus restarts 1, 2 and 3; the fourth failure gives up instead of announcing
// another restart.
TEST(Supervisor, MissingProgramGivesUpAfterFourStarts) {
    talv::testing::LogCapture logs;
    Supervised world;
    world.supervise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    EXPECT_EQ(logs.count("拉起 vekta_server 失败: No such file or directory"), 4u);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(logs.count("后重启（第 " + std::to_string(n) + " 次）"), 1u);
    EXPECT_TRUE(logs.has("vekta_server 连续重启 3 次仍失败，放弃自动重启"));
    auto status = read_link_status(*world.link);
    EXPECT_EQ(status.connection_state, ConnectionState::SidecarDown);
    // No further restart is planned, so no countdown may be left in the published status.
    EXPECT_FALSE(status.retry_in_secs);
    EXPECT_EQ(status.status_message, "vekta_server 多次重启失败，请重启应用或检查厂商驱动");
}

// Giving up is told once, with the sidecar published as down; a stop is no giving up.
TEST(Supervisor, GivingUpIsToldOnceAndAStopIsNot) {
    {
        // This world has its own scope so that its supervisor is finished before the second one
        // starts; its restart lines then cannot be taken for those awaited below.
        Supervised world;
        world.supervise();
        ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
        EXPECT_EQ(world.gave_up_with, std::vector<ConnectionState>{ConnectionState::SidecarDown});
    }
    talv::testing::LogCapture logs;
    Supervised world;
    // An hour's delay holds the supervisor in its first wait, so the stop is sure to arrive before
    // it could run out of restarts.
    world.supervisor.backoff = [](std::uint32_t) { return std::chrono::nanoseconds(1h); };
    world.supervise();
    ASSERT_TRUE(logs.wait_for("后重启（第 1 次）"));
    world.cells.stop->raise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }));
    EXPECT_TRUE(world.gave_up_with.empty());
}

// The stub starts properly and then exits with status 3, so failures are counted from exits here,
// not from failed spawns. The limit is the same: four starts, four exits. After the last one the
// pid cell is back to 0 and the running flag is off.
TEST(Supervisor, QuickExitsAreRestartedAndAStopEndsSupervision) {
    talv::testing::LogCapture logs;
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "exit:3");
    Supervised world;
    world.install_stub();
    world.supervise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    EXPECT_EQ(logs.count("vekta_server 已启动 (pid="), 4u);
    EXPECT_EQ(logs.count("vekta_server 子进程意外退出: exit status: 3 (运行 "), 4u);
    EXPECT_EQ(world.cells.sidecar_pid->load(), 0u);
    EXPECT_FALSE(world.cells.running->load());
}

TEST(Supervisor, GivingUpEmptiesTheDeviceListARestartKeepsIt) {
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "exit:3");
    Supervised world;
    const DeviceKey key{"softskf", "KEY-A"};
    // Seeded before supervision starts; with a single key in the list, that key is also expected
    // to be the selected one.
    store_device_list(*world.link, {key}, true);
    // Read at each restart decision: the kept list is what the reconnect starts from.
    auto kept = std::make_shared<std::pair<std::mutex, std::vector<UkeyDeviceState>>>();
    // The callback runs inside the supervisor, so the snapshots sit behind a mutex, and the shared
    // pointer keeps both alive for as long as the callback exists.
    world.supervisor.backoff = [kept, link = world.link](std::uint32_t) {
        std::lock_guard lock(kept->first);
        kept->second.push_back(read_device_state(*link));
        return 5ms;
    };
    world.install_stub();
    world.supervise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    {
        std::lock_guard lock(kept->first);
        // The delay is asked for once per restart: after failures one, two and three. The fourth
        // failure gives up without asking, so it adds no snapshot.
        ASSERT_EQ(kept->second.size(), 3u);
        for (const auto& state : kept->second) {
            EXPECT_EQ(state.ready_devices, std::vector<DeviceKey>{key});
            EXPECT_EQ(state.selected_device, key);
            EXPECT_TRUE(state.inserted);
        }
    }
    const auto state = read_device_state(*world.link);
    EXPECT_TRUE(state.ready_devices.empty());
    EXPECT_FALSE(state.selected_device);
    EXPECT_FALSE(state.inserted);
}

// The limit is inclusive and exact to the nanosecond: 30s clears the count, 30s - 1ns does not.
// Rounding the run to seconds before comparing would wrongly clear it for 29.9s.
TEST(Supervisor, ThirtyWholeSecondsOfRunClearTheRestartCount) {
    struct Case {
        std::chrono::nanoseconds ran;
        bool clears;
    };
    const Case cases[] = {
        {0ns, false}, {29900ms, false}, {30s - 1ns, false}, {30s, true}, {30s + 1ns, true}, {1h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ran.count());
        EXPECT_EQ(run_clears_restart_count(c.ran), c.clears);
    }
}

TEST(Supervisor, ExitAfterALongRunIsRestartedAsTheFirstRestart) {
    talv::testing::LogCapture logs;
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "exit:3");
    Supervised world;
    // Every run counts as long here: each exit restarts with the first delay and supervision
    // never gives up.
    world.supervisor.long_run = 0ns;
    auto asked = std::make_shared<std::pair<std::mutex, std::vector<std::uint32_t>>>();
    // The attempt number passed in is zero-based while the log counts from one: attempt 0 is
    // announced as 第 1 次. Every recorded value must be 0, as each run clears the count.
    world.supervisor.backoff = [asked](std::uint32_t attempt) {
        std::lock_guard lock(asked->first);
        asked->second.push_back(attempt);
        return 5ms;
    };
    world.install_stub();
    world.supervise();
    // Six starts mean five restarts have been announced, two more than the usual limit. The checks
    // below use "at least" because further restarts may happen before the stop is noticed.
    ASSERT_TRUE(logs.wait_for("vekta_server 已启动 (pid=", 6, 60s));
    world.cells.stop->raise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    EXPECT_GE(logs.count("后重启（第 1 次）"), 5u);
    EXPECT_FALSE(logs.has("后重启（第 2 次）"));
    EXPECT_FALSE(logs.has("放弃自动重启"));
    std::lock_guard lock(asked->first);
    EXPECT_GE(asked->second.size(), 5u);
    for (const auto attempt : asked->second) EXPECT_EQ(attempt, 0u);
}

TEST(Supervisor, StopEndsTheWaitBeforeARestartAtOnce) {
    talv::testing::LogCapture logs;
    Supervised world;
    // One step of the countdown is as long as the time limit checked below, and the whole wait is
    // an hour, so the stop has to interrupt the wait itself.
    world.supervisor.countdown_step = 1s;
    world.supervisor.backoff = [](std::uint32_t) { return std::chrono::nanoseconds(1h); };
    world.supervise();
    ASSERT_TRUE(logs.wait_for("后重启（第 1 次）"));
    const auto asked = std::chrono::steady_clock::now();
    world.cells.stop->raise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(logs.has("收到停止指令，supervisor 退出"));
}

TEST(Supervisor, StopWhileRunningEndsAfterTheChild) {
    talv::testing::LogCapture logs;
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "silent");
    Supervised world;
    world.install_stub();
    world.supervise();
    ASSERT_TRUE(eventually([&] { return world.cells.running->load(); }, 30s));
    // Neither the pid nor the start line is waited for: both must already be in place when the
    // running flag turns true. Setting the flag earlier in the supervisor would break this test.
    const auto pid = world.cells.sidecar_pid->load();
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(logs.has("vekta_server 已启动 (pid=" + std::to_string(pid) + ")"));
    // A stop does not end the child. The supervisor goes on waiting for it, then logs the exit as
    // a deliberate close and clears the pid instead of restarting.
    world.cells.stop->raise();
    // An end before the child's, which must not come, is given the time to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(world.done.load());
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    EXPECT_TRUE(logs.has("vekta_server 子进程退出（应用主动关闭）: signal: 9 (SIGKILL) (运行 "));
    EXPECT_TRUE(logs.has("收到停止指令，supervisor 退出"));
    EXPECT_EQ(world.cells.sidecar_pid->load(), 0u);
}

// Compares three deaths by signal. A kill through talv::utils::kill_process counts as the client's
// own and gives no warning, while a plain ::kill from the same process counts as foreign. SIGKILL
// cannot be caught, so the foreign kill is expected to report that nothing was left behind,
// whereas signal 11 points to the crash folder.
TEST(Supervisor, ASignalTheClientDidNotSendIsWarnedAbout) {
    enum class End { Crash, OwnKill, ForeignKill };
    struct Case {
        const char* name;
        const char* mode;
        End end;
        const char* status;
        bool warned;     // that the crash report will be kept
        bool no_report;  // that the run left none
    };
    const Case cases[] = {
        {"crash", "signal:11", End::Crash, "signal: 11 (SIGSEGV)", true, false},
        {"the client's own kill", "silent", End::OwnKill, "signal: 9 (SIGKILL)", false, false},
        {"someone else's kill", "silent", End::ForeignKill, "signal: 9 (SIGKILL)", false, true},
    };
    // The line for a death that left no report, as docs/sidecar-protocol.md quotes it.
    const std::string left_none = "vekta_server 子进程被信号 {signal} 终止（非本程序发送），此次运行未留下崩溃报告";
    // The expected line is looked up in the reference together with its backquotes, so changing
    // the wording in only one of the two places fails the test.
    const auto doc = talv::test::read_file(fs::path(TALV_SOURCE_DIR) / "docs" / "sidecar-protocol.md");
    EXPECT_NE(doc.find("`" + left_none + "`"), std::string::npos) << "the reference does not quote the line";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture logs;
        talv::test::ScopedEnv mode("TALV_STUB_MODE", c.mode);
        Supervised world;
        world.install_stub();
        // Raised before supervision starts: the sidecar is still launched once, but its end
        // finishes the supervisor, giving exactly one run to examine.
        world.cells.stop->raise();
        world.supervise();
        if (c.end != End::Crash) {
            ASSERT_TRUE(listening(world.port));
            const auto pid = world.cells.sidecar_pid->load();
            ASSERT_NE(pid, 0u);
            if (c.end == End::OwnKill) {
                EXPECT_EQ(talv::utils::kill_process(pid, sidecar_program(world.dir.path())), talv::utils::KillOutcome::Terminated);
            } else {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
        const std::string sidecar = "talv_client::services::ws_client::sidecar ";
        EXPECT_TRUE(logs.has(sidecar + "info vekta_server 子进程退出（应用主动关闭）: " + c.status + " (运行 "));
        const std::string warning = sidecar + "warning vekta_server 子进程被信号 " + (c.end == End::Crash ? "11" : "9") +
                                    " 终止（非本程序发送），崩溃报告将由其下次启动移至 " +
                                    (sidecar_log_dir(world.dir.path()) / "last_crash").string() + "，再下一次启动时清除，请及时查看";
        // Compared with the flag instead of merely expected, so a warning that appears in the
        // wrong case fails too.
        EXPECT_EQ(logs.has(warning), c.warned) << warning;
        // Braces are repetition operators in a regex, hence the escapes around the placeholder.
        const auto none = sidecar + "warning " + std::regex_replace(left_none, std::regex("\\{signal\\}"), "9");
        EXPECT_EQ(logs.has(none), c.no_report) << none;
    }
}

// The warning docs/sidecar-protocol.md quotes for a crash, with its placeholders as the document
// fills them: the signal, and last_crash in the sidecar's log folder, found from the client's
// VEKTA_LOG_DIR, else [log].path of the sidecar's configuration (relative to its folder), else the
// default folder.
TEST(Supervisor, TheCrashWarningIsTheOneTheReferenceQuotes) {
    const auto doc = talv::test::read_file(fs::path(TALV_SOURCE_DIR) / "docs" / "sidecar-protocol.md");
    // The line for a death without a report starts with the same words, so the reference has to
    // quote the crash warning first for this search to find the right one.
    const auto at = doc.find("`vekta_server 子进程被信号 {signal} ");
    ASSERT_NE(at, std::string::npos) << "the reference does not quote the warning";
    // Cuts out the text between the backquotes. With the opening one at 100 and the closing one at
    // 180, it takes 79 characters from 101.
    const auto quoted = doc.substr(at + 1, doc.find('`', at + 1) - at - 1);
    struct Case {
        const char* name;
        std::optional<std::string> env;
        const char* config;
        std::string log_dir;  // "<sidecar>/..." or "<data>/..." when not absolute
    };
    talv::test::TempDir logs("vekta-logs");
    // The first case also sets a different [log].path, which shows that the environment variable
    // wins over the configuration.
    const Case cases[] = {
        {"the client's VEKTA_LOG_DIR", logs.path().string(), "[log]\npath = \"/elsewhere\"\n", logs.path().string()},
        {"[log].path from the sidecar's folder", std::nullopt, "[log]\npath = \"logs\"\n", "<sidecar>/logs"},
        {"the default folder", std::nullopt, "[log]\n", "<data>/com.talv.qzrclient/vekta_server"},
    };
    talv::test::TempDir data("sidecar-data");
    talv::test::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "signal:11");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture captured;
        talv::test::ScopedEnv env("VEKTA_LOG_DIR", c.env);
        Supervised world;
        fs::create_directories(world.dir / "conf");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the supervisor starts.
        std::ofstream(world.dir / "conf" / "config.toml") << c.config;
        world.install_stub();
        world.cells.stop->raise();
        world.supervise();
        ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
        std::string log_dir = c.log_dir;
        // 9 and 6 are the lengths of "<sidecar>" and "<data>": "<sidecar>/logs" becomes the
        // world's folder followed by "/logs".
        if (log_dir.starts_with("<sidecar>")) log_dir = world.dir.path().string() + log_dir.substr(9);
        if (log_dir.starts_with("<data>")) log_dir = data.path().string() + log_dir.substr(6);
        auto expected = std::regex_replace(quoted, std::regex("\\{signal\\}"), "11");
        expected = std::regex_replace(expected, std::regex("\\{folder\\}"), (fs::path(log_dir) / "last_crash").string());
        EXPECT_TRUE(captured.has("talv_client::services::ws_client::sidecar warning " + expected)) << expected;
    }
}

// Each owner is first asked to shut down, whatever program it is. Only one running from the
// sidecar's path, even if that file has since been replaced, is killed when it ignores the
// request; a foreign program is left alone and the log advises changing the port.
TEST(Supervisor, PortOwners) {
    enum class Owner {
        Sidecar,       // the stub at the sidecar's path
        Replaced,      // the same, its program file replaced since it started (an upgrade)
        OtherProgram,  // a copy of the stub under another name
    };
    struct Case {
        const char* name;
        Owner owner;
        const char* mode;
        std::vector<std::string> lines;
        bool owner_survives;
    };
    const Case cases[] = {
        {"earlier sidecar that stops when asked", Owner::Sidecar, "shutdown", {"尝试优雅关闭", "占用进程经 shutdown 优雅退出"}, false},
        {"stale stub that ignores shutdown", Owner::Sidecar, "silent", {"尝试优雅关闭", "占用进程非 vekta_server 或不可达，强制终止 pid=", "已终止进程 pid="}, false},
        {"upgraded sidecar that stops when asked", Owner::Replaced, "shutdown", {"尝试优雅关闭", "占用进程经 shutdown 优雅退出"}, false},
        {"upgraded sidecar that ignores shutdown", Owner::Replaced, "silent", {"尝试优雅关闭", "占用进程非 vekta_server 或不可达，强制终止 pid=", "已终止进程 pid="}, false},
        {"foreign program that stops when asked", Owner::OtherProgram, "shutdown", {"尝试优雅关闭", "占用进程经 shutdown 优雅退出"}, false},
        {"foreign program", Owner::OtherProgram, "silent", {"尝试优雅关闭", "被其他程序 pid=", "未终止；请修改 vekta_server 配置更换端口"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture logs;
        // Applies to the sidecar the supervisor starts, which exits at once. The stub holding the
        // port gets its own mode from the case.
        talv::test::ScopedEnv mode("TALV_STUB_MODE", "exit:0");
        Supervised world;
        talv::test::TempDir elsewhere("foreign");
        const auto foreign = elsewhere.path() / "other_program";
        fs::copy_file(TALV_SIDECAR_STUB, foreign);
        if (c.owner != Owner::OtherProgram) world.install_stub();
        Stub owner(c.owner == Owner::OtherProgram ? foreign : sidecar_program(world.dir.path()), c.mode);
        // The owner must hold the port before supervision starts, otherwise the supervisor would
        // find it free and log none of the expected lines.
        ASSERT_TRUE(listening(world.port));
        // An upgrade puts a new file in place; beside a foreign program the sidecar is installed now.
        if (c.owner == Owner::Replaced) fs::remove(sidecar_program(world.dir.path()));
        if (c.owner != Owner::Sidecar) world.install_stub();
        world.supervise();
        // The sidecar is started in all cases, even when a foreign program keeps the port. The
        // lines about the owner are checked without waiting, so they have to be logged before this
        // one.
        ASSERT_TRUE(logs.wait_for("vekta_server 已启动 (pid=", 1, 30s));
        for (const auto& line : c.lines) EXPECT_TRUE(logs.has(line)) << line;
        if (c.owner_survives) {
            EXPECT_FALSE(owner.ended());
        } else {
            EXPECT_TRUE(eventually([&] { return owner.ended(); }, 10s));
        }
        world.cells.stop->raise();
        ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    }
}

// The port is held by a server inside the test process, so the owner found is the test itself;
// killing it would end the whole run. The supervisor must refuse, name this pid, and still start
// the sidecar.
TEST(Supervisor, OwnProcessOnThePortIsProtected) {
    talv::testing::LogCapture logs;
    talv::test::ScopedEnv mode("TALV_STUB_MODE", "exit:0");
    talv::test::WsScriptedServer mine([](const std::string&) { return std::vector<std::string>{}; });
    Supervised world;
    // Replaces the port chosen by the constructor, and must come before supervise(), which passes
    // it on. TALV_STUB_PORT keeps the earlier value.
    world.port = mine.port();
    world.install_stub();
    world.cells.stop->raise();
    world.supervise();
    ASSERT_TRUE(eventually([&] { return world.done.load(); }, 60s));
    EXPECT_TRUE(logs.has("端口 " + std::to_string(mine.port()) + " 被受保护进程 pid=" + std::to_string(::getpid()) +
                         " 占用，拒绝终止；请修改 vekta_server 配置更换端口"));
    EXPECT_TRUE(logs.has("vekta_server 已启动 (pid="));
}

}  // namespace
