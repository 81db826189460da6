#pragma once
// The real vekta_server as a child process: its own working folder, its standard error captured,
// ended under a parent-death signal if the test dies, waited for with a bound. It is handed a pipe
// on descriptor 3 to say which socket it listens on, as the client hands it: the sidecar keeps
// itself from being dumped, so a test that does not run as root cannot look at its descriptors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <platform/listener_notice.hpp>
#include <platform/tcp_table.hpp>

extern char** environ;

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
        const std::string variable = std::string(platform::kListenerNoticeVariable) + "=";
        std::vector<std::string> env{variable + "3"};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, variable.c_str(), variable.size()) != 0) env.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        int notice[2];
        if (::pipe2(notice, O_CLOEXEC) != 0) return;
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
            // dup2 leaves the copy open across exec; one already on 3 loses its close-on-exec.
            if (notice[1] == 3) ::fcntl(3, F_SETFD, 0);
            else if (::dup2(notice[1], 3) != 3) ::_exit(127);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            if (confine && !confine()) ::_exit(126);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err[1]);
        ::close(notice[1]);
        m_notice = notice[0];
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
        if (m_notice >= 0) ::close(m_notice);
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

    // What the child wrote to its notice pipe until it closed it, or until `limit` passed.
    const std::string& listener_notice(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_notice >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{m_notice, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
            char chunk[64];
            const ssize_t got = ::read(m_notice, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(std::exchange(m_notice, -1));
                break;
            }
            m_notice_text.append(chunk, static_cast<std::size_t>(got));
        }
        return m_notice_text;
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
    int m_notice = -1;
    int m_pidfd = -1;
    std::optional<int> m_status;
    std::string m_err_text;
    std::string m_notice_text;
};

// The port `child` listens on: the socket its notice names, found in the system's socket table;
// nothing once `limit` passed.
inline std::optional<std::uint16_t> listening_port(ServerChild& child, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto inode = platform::parse_listener_notice(child.listener_notice(limit));
    if (!inode) return std::nullopt;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto rows = platform::read_tcp_table()) {
            for (const auto& row : *rows) {
                if (row.state == platform::TcpState::Listen && row.inode == *inode) return row.local_port;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace talv::server::test
