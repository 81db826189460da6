#pragma once
// The real client program started for a test, with its user folders (its runtime folder too)
// moved into a temporary home, and the messages of its log files.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/other_user.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace talv::test {

// The messages of the client's log files under `home` (its data folder moved there), as
// "LEVEL target message".
inline std::vector<std::string> client_log_messages(const std::filesystem::path& home) {
    std::vector<std::string> out;
    const auto dir = home / "data" / "talv-client" / "logs";
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
        for (const auto& line : talv::test::read_lines(file.path())) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded()) continue;  // a line still being written
            out.push_back(parsed["level"].get<std::string>() + " " + parsed["target"].get<std::string>() + " " +
                          parsed["fields"]["message"].get<std::string>());
        }
    }
    return out;
}

// Runs `start_up` (the real start-up, in process: it installs the process's logging and signal
// handlers) in a child process of its own, with its user folders moved into `home` and TALV_LOG
// unset; the child ends with what `start_up` returns. The child's wait status, or nothing when it
// did not end within `limit` (it is killed then).
inline std::optional<int> start_up_in_child(const std::filesystem::path& home, const std::function<int()>& start_up,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const pid_t child = ::fork();
    if (child == -1) return std::nullopt;
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
        ::unsetenv("TALV_LOG");
        ::_exit(start_up());
    }
    int status = -1;
    if (!wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return std::nullopt;
    }
    return status;
}

// The program under test, started with its user folders moved into a temporary home.
class ClientProgram {
public:
    // `overrides` sets (or, with no value, removes) variables of the test's own environment;
    // `streams`, when given, sets up the program's standard streams (the test's own otherwise);
    // `launcher`, a program found on the PATH with its arguments, runs in front of it and replaces
    // itself with it (as setpriv does). `confine`, when given, runs in the forked child before the
    // program is executed (only system calls there; no `streams` then); the child ends with 126
    // when it fails. With `as_other_user` the program runs as nobody as that says (none of
    // `streams`, `launcher` and `confine` then).
    using Streams = std::function<void(posix_spawn_file_actions_t* actions)>;
    ClientProgram(const std::filesystem::path& exe_path, const std::filesystem::path& home,
                  const std::map<std::string, std::optional<std::string>>& overrides = {}, const Streams& streams = {},
                  std::vector<std::string> launcher = {}, const std::function<bool()>& confine = nullptr,
                  const std::optional<OtherUserLaunch>& as_other_user = std::nullopt)
        : m_home(home) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["XDG_DATA_HOME"] = (home / "data").string();
        env["XDG_CONFIG_HOME"] = (home / "config").string();
        env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env.erase("TALV_LOG");
        for (const auto& [key, value] : overrides) {
            if (value) {
                env[key] = *value;
            } else {
                env.erase(key);
            }
        }
        std::vector<std::string> entries;
        for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
        if (as_other_user) {
            EXPECT_TRUE(!streams && launcher.empty() && !confine) << "a start as another user is a plain one";
            m_pid = spawn_as_other_user(exe_path.string(), entries, *as_other_user);
            EXPECT_GT(m_pid, 0);
            return;
        }
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        launcher.push_back(exe_path.string());
        std::vector<char*> argv;
        for (auto& arg : launcher) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (confine) {
            EXPECT_FALSE(streams) << "a confined start keeps the test's own streams";
            m_pid = ::fork();
            if (m_pid == 0) {
                ::signal(SIGHUP, SIG_DFL);
                if (!confine()) ::_exit(126);
                ::execvpe(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            EXPECT_GT(m_pid, 0);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (streams) streams(&actions);
        // A hang-up reaches the program as from a terminal, even under a runner started by nohup.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t hangup;
        sigemptyset(&hangup);
        sigaddset(&hangup, SIGHUP);
        posix_spawnattr_setsigdefault(&attributes, &hangup);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        EXPECT_EQ(::posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ClientProgram() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The exit status once the process ends within `limit`; -1 if it does not.
    int wait_exit(std::chrono::seconds limit) {
        int code = -1;
        talv::test::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                m_exited = true;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return code;
    }

    std::vector<std::string> log_messages() const { return client_log_messages(m_home); }

    bool wait_for_log(const std::string& wanted, std::chrono::seconds limit) const {
        return talv::test::wait_until([&] { return has_log(wanted); }, limit);
    }

    bool has_log(const std::string& wanted) const {
        for (const auto& message : log_messages()) {
            if (message == wanted) return true;
        }
        return false;
    }

    // Waits until `count` messages equal `wanted`.
    bool wait_for_count(const std::string& wanted, std::size_t count, std::chrono::seconds limit) const {
        return talv::test::wait_until(
            [&] {
                std::size_t seen = 0;
                for (const auto& message : log_messages()) seen += message == wanted;
                return seen >= count;
            },
            limit);
    }

    // The `nth` message (from 1) that begins with `prefix`, once it is there.
    std::optional<std::string> wait_for_prefix(const std::string& prefix, std::size_t nth, std::chrono::seconds limit) const {
        std::optional<std::string> found;
        talv::test::wait_until(
            [&] {
                std::size_t seen = 0;
                for (const auto& message : log_messages()) {
                    if (message.rfind(prefix, 0) == 0 && ++seen == nth) {
                        found = message;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    pid_t pid() const { return m_pid; }

private:
    std::filesystem::path m_home;
    pid_t m_pid = -1;
    bool m_exited = false;
};

}  // namespace talv::test
