#pragma once
// Processes: a child started from a folder of its own, held through its pidfd, and the few
// operations on another process that a pidfd makes safe against the reuse of its id. On Windows
// these are CreateProcess, OpenProcess, GetExitCodeProcess and TerminateProcess.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <utility>

#include <tl/expected.hpp>

namespace platform {

// An owned pidfd; closed when it goes.
class PidFd {
public:
    PidFd() = default;
    explicit PidFd(int fd) : m_fd(fd) {}
    PidFd(PidFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    PidFd& operator=(PidFd&& other) noexcept;
    ~PidFd();
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A pidfd for `pid`; fails with ESRCH when no such process exists.
tl::expected<PidFd, std::error_code> open_pidfd(std::uint32_t pid);
// Whether the process behind `pidfd` has ended (a zombie counts as ended).
bool pidfd_exited(const PidFd& pidfd);
// Whether it has ended or ends within `limit`, waiting on the pidfd.
bool pidfd_ends_within(const PidFd& pidfd, std::chrono::milliseconds limit);
// Sends `signal` through the pidfd.
tl::expected<void, std::error_code> pidfd_signal(const PidFd& pidfd, int signal);

// Keeps the kernel from ever dumping this process: no core file, whatever RLIMIT_CORE and the
// system's core handler say. The entries under /proc/<pid> then belong to root: other processes
// of the same user can no longer read its descriptors, its program link, its environment or its
// memory.
tl::expected<void, std::error_code> make_undumpable();

// The program a process runs (/proc/<pid>/exe; EACCES for a process that keeps itself from being
// dumped, unless this one may inspect any) and the real user it runs as (from /proc/<pid>/status,
// which anyone may read).
tl::expected<std::filesystem::path, std::error_code> process_executable(std::uint32_t pid);
tl::expected<uid_t, std::error_code> process_user(std::uint32_t pid);
// The name the kernel keeps for a process (/proc/<pid>/comm: the file name of the program it
// runs, cut to kProcessNameLimit bytes), which anyone may read.
inline constexpr std::size_t kProcessNameLimit = 15;
tl::expected<std::string, std::error_code> process_name(std::uint32_t pid);

// How a child ended: "exit status: N" or "signal: N (NAME)".
std::string describe_wait_status(int status);

// A child started by spawn_child. Dropping it while the child runs kills the child (through its
// pidfd) and reaps it.
class ChildProcess {
public:
    ChildProcess(pid_t pid, PidFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
    // Readable once the child has ended: what a caller waits on before it reaps.
    const PidFd& pidfd() const { return m_pidfd; }
    // Collects the ended child's status text; blocks while the child still runs. A second call
    // gives the first one's text.
    tl::expected<std::string, std::error_code> reap();
    // The signal that ended the child, once reaped; none for an exit or before the reap.
    std::optional<int> end_signal() const { return m_end_signal; }

private:
    pid_t m_pid = -1;
    PidFd m_pidfd;
    std::optional<std::string> m_reaped;
    std::optional<int> m_end_signal;
};

// A descriptor of this process that the child gets as descriptor kHandedDescriptor, with
// `variable`=3 added to its environment to name it.
inline constexpr int kHandedDescriptor = 3;
struct HandedDescriptor {
    int fd;
    std::string variable;
};

// Whether the child stays in this process's session and process group, or leads a session of
// its own: then no terminal's Ctrl-C, Ctrl-Z or hang-up meant for this process reaches it, and it
// is never stopped for writing to that terminal.
enum class ChildSession { Shared, Own };

// Starts `program` without arguments, in `working_dir`, with this process's environment and
// standard streams (and `handed`); no other descriptor of this process reaches the child, nor its
// signal handlers, ignored signals or mask. The child gets SIGTERM when this process ends, however
// it ends (a kill -9 or a crash included), whichever thread asked for it, in a session of its own too.
tl::expected<ChildProcess, std::error_code> spawn_child(const std::filesystem::path& program,
                                                        const std::filesystem::path& working_dir,
                                                        const std::optional<HandedDescriptor>& handed = std::nullopt,
                                                        ChildSession session = ChildSession::Shared);

}  // namespace platform
