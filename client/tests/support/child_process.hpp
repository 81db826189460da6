#pragma once
// Child processes for tests that drive the real programs, and the small waits around them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/wait.hpp"

extern char** environ;

namespace talv::test {

// A child process ended on every way out of the test: SIGTERM, then SIGKILL after a grace time.
// Started through setpriv, it also gets SIGTERM if the test process dies first, so a crashed run
// leaves no client holding the API port. `handed` gives the child descriptors of the caller's under
// the numbers it expects them at (descriptor, number).
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env, const std::filesystem::path& output,
          const std::vector<std::pair<int, int>>& handed = {}) {
        argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : extra_env) env[key] = value;
        std::vector<std::string> entries;
        for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        for (const auto& [descriptor, number] : handed) posix_spawn_file_actions_adddup2(&actions, descriptor, number);
        if (::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the process has ended within `limit`; nothing if it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // The process id while it runs (setpriv replaces itself with the program), else -1.
    pid_t pid() const { return m_pid; }
    void signal(int number) const {
        if (m_pid > 0) ::kill(m_pid, number);
    }

    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (!running()) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

inline bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

// The processes whose program lies under `dir` (a replaced one's link reads "... (deleted)"). Only
// root may read the link of a process that keeps itself from being dumped, as both programs do: for
// others the name it was started by tells (the client starts the sidecar by its full path).
inline std::vector<pid_t> running_from(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<pid_t> pids;
    const std::string prefix = dir.string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        auto program = fs::read_symlink(entry.path() / "exe", link_ec).string();
        if (link_ec) {
            std::ifstream cmdline(entry.path() / "cmdline");
            std::getline(cmdline, program, '\0');
        }
        if (program.rfind(prefix, 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace talv::test
