#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string signal_name(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return "unknown";
}

// Children are forked on this one thread, which lives as long as the process: the kernel sends a
// child's parent-death signal when the thread that forked it ends, not the process, and the
// thread that asks for a child (one of the runtime's) may end long before the process does.
class SpawnThread {
public:
    static SpawnThread& instance() {
        static std::mutex creating;
        static SpawnThread* current = nullptr;
        std::lock_guard lock(creating);
        // Never destroyed: it must outlive every caller, static destructors included. A process
        // forked from this one has no such thread, only this object: it makes its own.
        if (current == nullptr || current->m_process != ::getpid()) current = new SpawnThread();
        return *current;
    }

    // Runs `job` on the thread and waits for its result.
    template <class Job>
    auto run(Job job) -> decltype(job()) {
        // Shared with the queued call, which may still be inside the task when the caller goes on.
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.emplace_back([task] { (*task)(); });
        }
        m_ready.notify_one();
        return result.get();
    }

private:
    SpawnThread() {
        std::thread([this] {
            // Signals are for the threads that wait on them; a child starts with none blocked.
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            while (true) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    m_ready.wait(lock, [this] { return !m_jobs.empty(); });
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }).detach();
    }

    const pid_t m_process = ::getpid();
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
};

// Closes every descriptor from `first` (3 or above) up but `keep` (`first` or above).
void close_descriptors_but(int first, int keep) {
    const bool closed = (keep == first || ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0) == 0) &&
                        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
    if (closed) return;
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
        if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
    }
}

// The forked child until its exec: system calls only (other threads of the parent may have held
// locks at the fork). A failure is reported as its errno on `report` (above kHandedDescriptor).
// `handed` (-1 for none) becomes descriptor kHandedDescriptor.
[[noreturn]] void exec_child(pid_t parent, int report, const char* path, char* const argv[], char* const envp[],
                             const char* working_dir, int handed, ChildSession session) {
    const auto fail = [report] {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // However the parent ends, a kill -9 or a crash included, the child is told to end in order.
    // A parent that ended before this line never sends it: then the child is already an orphan.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    // A forked child never leads its process group, so this cannot fail but for the kernel's own reasons.
    if (session == ChildSession::Own && ::setsid() < 0) fail();
    // The parent's handlers and ignored signals are not handed down; handlers go before the mask
    // opens, so a parent-death signal already pending ends the child rather than one of them.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) continue;
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(signal, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(working_dir) != 0) fail();
    // The handed descriptor without close-on-exec in its place (dup2 onto itself would keep the flag).
    if (handed == kHandedDescriptor && ::fcntl(handed, F_SETFD, 0) != 0) fail();
    if (handed >= 0 && handed != kHandedDescriptor && ::dup2(handed, kHandedDescriptor) < 0) fail();
    // Only the standard streams (and the handed descriptor) go down: Asio opens its sockets without
    // close-on-exec, and a child holding the client's listening socket would keep the API port
    // taken after the client ends.
    close_descriptors_but(handed >= 0 ? kHandedDescriptor + 1 : kHandedDescriptor, report);
    ::execve(path, argv, envp);
    fail();
    ::_exit(127);
}

// Forks and execs `path` on the calling thread; the child's id, or why it could not run (no
// program, no folder) as the child reported it before its exec.
tl::expected<pid_t, std::error_code> fork_and_exec(const char* path, char* const argv[], char* const envp[], const char* working_dir,
                                                   int handed, ChildSession session) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(last_error());
    // Clear of the standard streams, which a process started without them may lack, and of the
    // handed descriptor's place: the child keeps the write end while it closes everything else.
    for (int& end : report) {
        if (end > kHandedDescriptor) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, kHandedDescriptor + 1);
        ::close(end);
        end = moved;
    }
    if (report[0] < 0 || report[1] < 0) {
        const auto error = last_error();
        for (const int end : report) {
            if (end >= 0) ::close(end);
        }
        return tl::unexpected(error);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(parent, report[1], path, argv, envp, working_dir, handed, session);
    const auto fork_error = last_error();
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return tl::unexpected(fork_error);
    }
    // The report's write end closes at the exec: nothing read means the program runs.
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof child_error)) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(std::error_code(child_error, std::system_category()));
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

bool pidfd_exited(const PidFd& pidfd) { return pidfd_ends_within(pidfd, std::chrono::milliseconds(0)); }

bool pidfd_ends_within(const PidFd& pidfd, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    pollfd entry{pidfd.get(), POLLIN, 0};
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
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
                                                        const std::optional<HandedDescriptor>& handed, ChildSession session) {
    // Everything the child uses is made before the fork: after it, the child only makes system calls.
    const std::string path = program.string();
    const std::string dir = working_dir.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // With a handed descriptor, the environment names it (any value of the variable given up).
    std::string named;
    std::vector<char*> environment;
    char** envp = environ;
    if (handed) {
        const std::string prefix = handed->variable + "=";
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind(prefix, 0) != 0) environment.push_back(*entry);
        }
        named = prefix + std::to_string(kHandedDescriptor);
        environment.push_back(named.data());
        environment.push_back(nullptr);
        envp = environment.data();
    }
    const int handed_fd = handed ? handed->fd : -1;
    tl::expected<pid_t, std::error_code> started;
    try {
        started = SpawnThread::instance().run([&] { return fork_and_exec(path.c_str(), argv, envp, dir.c_str(), handed_fd, session); });
    } catch (const std::system_error& error) {
        return tl::unexpected(error.code());  // no thread could be started
    }
    if (!started) return tl::unexpected(started.error());
    const pid_t pid = *started;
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
