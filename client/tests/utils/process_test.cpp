/*
 * Runs a port-owner lookup and a kill-by-pid against real sockets and child processes, so the
 * answers come from the running system. The port tests open sockets in this process and expect its
 * own pid while one listens. The kill tests start copies of /bin/sleep from a temporary directory,
 * pass a pid with the expected program path, and check the outcome and often the log line. Small
 * wrappers release sockets and children when a test ends early.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "utils/process.hpp"

extern char** environ;

namespace {

// Owns one descriptor and closes it on scope exit. Pass it by reference, since a copy would close
// the same number twice.
struct Socket {
    int fd = -1;
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
};

const auto kSelf = static_cast<std::uint32_t>(::getpid());

// A listener on 127.0.0.1 and a port the system picked.
void listen_on_loopback(Socket& s) {
    // sin_port stays 0, which lets bind choose a free port; port() reads it back afterwards.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s.fd, 1), 0);
}

TEST(FindPortOwner, FindsIpv4Listener) {
    Socket s(AF_INET);
    listen_on_loopback(s);
    EXPECT_EQ(talv::utils::find_port_owner(s.port()), kSelf);
}

TEST(FindPortOwner, FindsListenerBoundOnlyToTheIpv6AnyAddress) {
    Socket s(AF_INET6);
    if (s.fd < 0) GTEST_SKIP() << "no IPv6 here";
    // Without this a socket on :: may take IPv4 traffic as well; with it, a lookup that considers
    // only IPv4 listeners would miss it.
    int only_v6 = 1;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s.fd, 1), 0);
    EXPECT_EQ(talv::utils::find_port_owner(s.port()), kSelf);
}

TEST(FindPortOwner, PortWithOnlyConnectionsIsFree) {
    // Listen, connect, then close the listener: the port keeps two connected sockets.
    Socket listener(AF_INET);
    listen_on_loopback(listener);
    const auto port = listener.port();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    Socket client(AF_INET);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Made only for its wrapper: its own descriptor is closed and replaced by the accepted one,
    // which the destructor then closes.
    Socket accepted(AF_INET);
    ::close(accepted.fd);
    // Accept before the listener closes, because closing it resets connections still in its queue.
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    ::close(listener.fd);
    // Keeps the destructor from closing a number that may since belong to another descriptor.
    listener.fd = -1;
    EXPECT_EQ(talv::utils::find_port_owner(port), std::nullopt);
}

// A copy of sleep under a name of the test's own, so /proc/<pid>/exe tells it apart.
struct Sleeper {
    explicit Sleeper(const std::filesystem::path& program) {
        char seconds[] = "30";
        std::string path = program.string();
        char* argv[] = {path.data(), seconds, nullptr};
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~Sleeper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
    // Signal 0 delivers nothing and only checks that the pid exists; an ended child not yet reaped
    // still counts.
    bool alive() const { return ::kill(pid, 0) == 0; }
    void reap() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The system may reuse the pid once it is reaped, so the destructor must not signal it.
        pid = -1;
    }
    std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
    pid_t pid = -1;
};

struct KillFixture : ::testing::Test {
    void SetUp() override {
        program = dir / "vekta_server";
        other = dir / "other";
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::copy_file("/bin/sleep", other);
    }
    talv::test::TempDir dir{"kill"};
    std::filesystem::path program, other;
    talv::testing::LogCapture logs;
};

TEST_F(KillFixture, OutcomesByWhatThePidNames) {
    using talv::utils::KillOutcome;
    using talv::utils::kill_process;
    {
        Sleeper ours(program);
        ASSERT_GT(ours.pid, 0);
        EXPECT_EQ(kill_process(ours.id(), program), KillOutcome::Terminated);
        EXPECT_TRUE(logs.has("已终止进程 pid=" + std::to_string(ours.pid)));
    }
    {
        // Something else under that id is left running.
        Sleeper foreign(other);
        EXPECT_EQ(kill_process(foreign.id(), program), KillOutcome::NotRunning);
        EXPECT_TRUE(foreign.alive());
        EXPECT_TRUE(logs.has("进程已退出，无需终止 pid=" + std::to_string(foreign.pid)));
    }
    {
        // Ended but not yet reaped: nothing to terminate.
        Sleeper ended(program);
        ::kill(ended.pid, SIGKILL);
        // WNOWAIT waits for the exit but leaves the child a zombie, so the call below meets that
        // state without a race.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(ended.pid), &info, WEXITED | WNOWAIT);
        EXPECT_EQ(kill_process(ended.id(), program), KillOutcome::NotRunning);
    }
    {
        Sleeper gone(program);
        // Read first, since reap() sets pid to -1.
        const auto id = gone.id();
        ::kill(gone.pid, SIGKILL);
        gone.reap();
        EXPECT_EQ(kill_process(id, program), KillOutcome::NotRunning);
    }
}

TEST_F(KillFixture, ProcessThatOutlastsTheWaitFails) {
    Sleeper ours(program);
    std::vector<std::chrono::milliseconds> waits;
    // Reports at every wait that the process is still there, so the result is Failed whatever the
    // signal did to the child.
    const talv::utils::KillProbe never_gone{[&](const platform::PidFd&, std::chrono::milliseconds limit) {
                                                waits.push_back(limit);
                                                return false;
                                            },
                                            std::chrono::milliseconds(7)};
    EXPECT_EQ(talv::utils::kill_process(ours.id(), program, never_gone), talv::utils::KillOutcome::Failed);
    // A look before the signal, then one wait on the pidfd for the whole limit.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0), std::chrono::milliseconds(7)}));
    EXPECT_TRUE(logs.has("终止进程失败 pid=" + std::to_string(ours.pid)));
}

TEST(IsProtectedPid, SystemIdsAndSelf) {
    EXPECT_TRUE(talv::utils::is_protected_pid(0));
    EXPECT_TRUE(talv::utils::is_protected_pid(4));
    EXPECT_TRUE(talv::utils::is_protected_pid(kSelf));
    // Close to protected ids yet not protected: being low or next to the own pid is not enough.
    EXPECT_FALSE(talv::utils::is_protected_pid(1));
    EXPECT_FALSE(talv::utils::is_protected_pid(kSelf + 1));
}

}  // namespace
