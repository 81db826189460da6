#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string signal_name(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return "unknown";
}

}  // namespace

PidFd& PidFd::operator=(PidFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

PidFd::~PidFd() {
    if (m_fd >= 0) ::close(m_fd);
}

tl::expected<PidFd, std::error_code> open_pidfd(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return tl::unexpected(std::error_code(ESRCH, std::system_category()));
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return tl::unexpected(last_error());
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return PidFd(static_cast<int>(fd));
}

bool pidfd_exited(const PidFd& pidfd) {
    pollfd entry{pidfd.get(), POLLIN, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

tl::expected<void, std::error_code> pidfd_signal(const PidFd& pidfd, int signal) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) != 0) return tl::unexpected(last_error());
    return {};
}

tl::expected<std::filesystem::path, std::error_code> process_executable(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return tl::unexpected(ec);
    return target;
}

tl::expected<void, std::error_code> make_undumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return tl::unexpected(last_error());
    return {};
}

// The entries under /proc/<pid> belong to root for a process that keeps itself from being dumped;
// the line "Uid:" of its status, which anyone may read, names the real user whatever that state.
tl::expected<uid_t, std::error_code> process_user(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return tl::unexpected(last_error());
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        try {
            return static_cast<uid_t>(std::stoul(line.substr(4)));
        } catch (const std::exception&) {
            break;
        }
    }
    return tl::unexpected(std::error_code(EINVAL, std::system_category()));
}

tl::expected<std::string, std::error_code> process_name(std::uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return tl::unexpected(std::error_code(errno ? errno : ESRCH, std::system_category()));
    return name;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status: " + std::to_string(status);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_reaped(std::move(other.m_reaped)),
      m_end_signal(other.m_end_signal) {}

ChildProcess::~ChildProcess() {
    if (m_pid <= 0 || m_reaped) return;
    if (m_pidfd) (void)pidfd_signal(m_pidfd, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

tl::expected<std::string, std::error_code> ChildProcess::reap() {
    if (m_reaped) return *m_reaped;
    int status = 0;
    while (true) {
        if (::waitpid(m_pid, &status, 0) >= 0) break;
        if (errno != EINTR) return tl::unexpected(last_error());
    }
    m_reaped = describe_wait_status(status);
    if (WIFSIGNALED(status)) m_end_signal = WTERMSIG(status);
    return *m_reaped;
}

tl::expected<ChildProcess, std::error_code> spawn_child(const std::filesystem::path& program,
                                                        const std::filesystem::path& working_dir,
                                                        const std::optional<HandedDescriptor>& handed) {
    posix_spawn_file_actions_t actions;
    if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return tl::unexpected(std::error_code(err, std::system_category()));
    int err = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    // Only the standard streams (and the handed descriptor) go down: Asio opens its sockets without
    // close-on-exec, and a child holding the client's listening socket would keep the API port
    // taken after the client ends.
    if (err == 0 && handed) err = ::posix_spawn_file_actions_adddup2(&actions, handed->fd, kHandedDescriptor);
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, handed ? kHandedDescriptor + 1 : kHandedDescriptor);
    std::vector<std::string> added;
    std::vector<char*> environment;
    char** child_environment = environ;
    if (handed) {
        const std::string prefix = handed->variable + "=";
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind(prefix, 0) != 0) environment.push_back(*entry);
        }
        added.push_back(prefix + std::to_string(kHandedDescriptor));
        environment.push_back(added.back().data());
        environment.push_back(nullptr);
        child_environment = environment.data();
    }
    // A child that ends before it runs (no program, no folder) reports through posix_spawn's
    // result; the signal mask and dispositions of the client are not handed down.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (err == 0) err = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, child_environment);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return tl::unexpected(std::error_code(err, std::system_category()));
    // Our own unreaped child: its id cannot be reused before the pidfd is open.
    auto pidfd = open_pidfd(static_cast<std::uint32_t>(pid));
    if (!pidfd) {
        const auto error = pidfd.error();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return tl::unexpected(error);
    }
    return ChildProcess(pid, std::move(*pidfd));
}

}  // namespace platform
