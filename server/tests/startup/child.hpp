#pragma once
// The real vekta_server as a child process: its own working folder, its standard error captured,
// ended under a parent-death signal if the test dies, waited for with a bound.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <platform/tcp_table.hpp>

namespace talv::server::test {

class ServerChild {
public:
    // What the child's standard streams are: standard error captured (the rest the test's own),
    // descriptors 0-2 closed, or standard output and error a pipe whose reader has gone.
    enum class Console { Captured, Closed, ReaderGone };

    // `confine`, when given, runs in the child before the program is executed (only system calls
    // there); the child ends with 126 when it fails.
    ServerChild(const std::filesystem::path& cwd, std::vector<std::string> args, Console console = Console::Captured,
                const std::function<bool()>& confine = nullptr) {
        // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
        std::string exe = TALV_SERVER_EXE;
        const std::string dir = cwd.string();
        std::vector<char*> argv{exe.data()};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (console == Console::Captured) ::dup2(err[1], STDERR_FILENO);
            if (console == Console::Closed) {
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
            }
            if (console == Console::ReaderGone) {
                ::close(err[0]);
                ::dup2(err[1], STDOUT_FILENO);
                ::dup2(err[1], STDERR_FILENO);
            }
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            if (confine && !confine()) ::_exit(126);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        if (console == Console::ReaderGone) ::close(std::exchange(err[0], -1));
        m_stderr = err[0];
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~ServerChild() {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            wait(std::chrono::milliseconds(5000));
        }
        if (m_stderr >= 0) ::close(m_stderr);
        ::close(m_pidfd);
    }
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    pid_t pid() const { return m_pid; }

    // The exit code, or nothing if it has not ended within `limit` (or died by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        if (m_status) return m_status;
        pollfd ready{m_pidfd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        drain_stderr();
        return m_status;
    }

    // Standard error so far (all of it once the child has ended).
    const std::string& standard_error() {
        drain_stderr();
        return m_err_text;
    }

private:
    void drain_stderr() {
        if (m_stderr < 0) return;
        ::fcntl(m_stderr, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_stderr, buffer, sizeof buffer)) > 0;) m_err_text.append(buffer, static_cast<std::size_t>(got));
    }

    pid_t m_pid = -1;
    int m_stderr = -1;
    int m_pidfd = -1;
    std::optional<int> m_status;
    std::string m_err_text;
};

// The port `pid` listens on, from the system's socket table; nothing once `limit` passed.
inline std::optional<std::uint16_t> listening_port(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto rows = platform::read_tcp_table()) {
            for (const auto& row : *rows) {
                if (row.state != platform::TcpState::Listen) continue;
                for (const auto owner : row.owner_pids) {
                    if (owner == static_cast<std::uint32_t>(pid)) return row.local_port;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace talv::server::test
