/*
 * Runs `shutdown_sidecar_gracefully` against a real child process and judges it by two traces: the
 * captured log lines and whether the child has ended. `Sidecar` copies the stub into a temporary
 * folder, spawns it and reaps it, while `Graceful` supplies the runtime and log capture and blocks
 * until the coroutine finishes. A test starts the stub first, since its pid and program path are
 * what the shutdown is given to recognise it by.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "startup/sidecar_shutdown.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_scripted_server.hpp"
#include "utils/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint16_t free_port() {
    talv::test::WsScriptedServer probe([](const std::string&) { return std::vector<std::string>{}; });
    return probe.port();
}

// The stub copied in as the sidecar program and started in `mode` on `port`, as the supervisor's
// child would run.
struct Sidecar {
    Sidecar(const char* mode, std::uint16_t port) : program(dir.path() / "vekta_server") {
        fs::copy_file(TALV_SIDECAR_STUB, program);
        // Set before the spawn because the child receives this process's `environ`.
        talv::test::ScopedEnv port_env("TALV_STUB_PORT", std::to_string(port));
        std::string path = program.string();
        std::string arg = mode;
        char* argv[] = {path.data(), arg.data(), nullptr};
        // On failure the pid is put back to -1, so the destructor has nothing to kill or reap.
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
        // Polls until some process owns the port, so that a test does not ask for a shutdown
        // before the stub listens; after 10 s it goes on regardless.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!talv::utils::find_port_owner(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    ~Sidecar() {
        // The guard matters: `kill` with -1 would signal every process this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Polls without blocking and reaps the child once it has ended. Success clears `pid`, so the
    // destructor cannot signal a number the system may have reused; tests that need the pid
    // afterwards copy it first.
    bool ended_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Declared before `program`, whose initialiser reads `dir.path()`; members are initialised in
    // declaration order.
    talv::test::TempDir dir{"graceful"};
    fs::path program;
    pid_t pid = -1;
};

struct Graceful : ::testing::Test {
    // Waits on the future, so the log lines written by the coroutine are there to check on return,
    // and an exception from it fails the test.
    void run(std::uint32_t pid, std::uint16_t port, const fs::path& program) {
        talv::startup::GracefulShutdownTimings timings;
        timings.limit = 500ms;
        timings.after_answer = 50ms;
        boost::asio::co_spawn(runtime->executor(), talv::startup::shutdown_sidecar_gracefully(pid, port, program, timings),
                              boost::asio::use_future)
            .get();
    }
    std::unique_ptr<talv::async::Runtime> runtime = std::move(talv::async::Runtime::create(2, 2).value());
    talv::testing::LogCapture logs;
};

TEST_F(Graceful, NoChildMeansNothingToDo) {
    talv::test::WsScriptedServer server([](const std::string&) { return std::vector<std::string>{}; });
    run(0, server.port(), "/nonexistent/vekta_server");
    // A connection that must not come is given 200 ms to show.
    EXPECT_FALSE(server.wait_for_connections(1, 200ms));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Graceful, AnsweringSidecarEndsByItself) {
    const auto port = free_port();
    Sidecar sidecar("shutdown", port);
    const auto pid = static_cast<std::uint32_t>(sidecar.pid);
    run(pid, port, sidecar.program);
    EXPECT_TRUE(logs.has("vekta_server shutdown 请求成功，等待进程退出 pid=" + std::to_string(pid)));
    EXPECT_TRUE(logs.has("进程已退出，无需终止 pid=" + std::to_string(pid)));
    // The stub is this process's own child, so after exiting it stays a zombie until this call
    // reaps it.
    EXPECT_TRUE(sidecar.ended_within(1s));
}

TEST_F(Graceful, SilentSidecarIsTerminated) {
    const auto port = free_port();
    Sidecar sidecar("silent", port);
    const auto pid = static_cast<std::uint32_t>(sidecar.pid);
    run(pid, port, sidecar.program);
    EXPECT_TRUE(logs.has("shutdown WS 交互超时"));
    EXPECT_TRUE(logs.has("vekta_server 优雅关闭失败，将强制终止 pid=" + std::to_string(pid)));
    EXPECT_TRUE(logs.has("已终止进程 pid=" + std::to_string(pid)));
    EXPECT_TRUE(sidecar.ended_within(1s));
}

TEST_F(Graceful, PidThatIsNoLongerOurSidecarIsLeftAlone) {
    const auto port = free_port();
    Sidecar sidecar("silent", port);
    // The pid is live but the path names another file in the same folder, so the mismatch alone
    // must spare the process.
    run(static_cast<std::uint32_t>(sidecar.pid), port, sidecar.dir.path() / "another_program");
    EXPECT_TRUE(logs.has("进程已退出，无需终止 pid=" + std::to_string(sidecar.pid)));
    EXPECT_FALSE(sidecar.ended_within(100ms));
}

}  // namespace
