#pragma once
// Another user on this machine: `nobody` (uid and gid 65534, no supplementary groups) in a forked
// child. A peer that connects to 127.0.0.1:port (or by another loopback road), sends its bytes and
// reads until the server closes, a time limit passes, or the parent lets it go; a listener of that
// user; work done as that user; a program started as that user. Only root may switch users; tests
// skip with kCannotSwitchUser elsewhere.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/confinement.hpp"
#include "testing/loopback_road.hpp"

namespace talv::test {

inline constexpr std::uint32_t kNobody = 65534;
inline constexpr std::string_view kCannotSwitchUser = "needs root to run a peer as uid 65534 (nobody)";

inline bool can_switch_user() { return ::geteuid() == 0; }

namespace other_user_detail {
// In a forked child, only system calls from here on: becomes nobody; false when it cannot.
inline bool become_nobody() {
    const gid_t group = kNobody;
    return ::setgroups(1, &group) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}
}  // namespace other_user_detail

// Sends `fd` over a new socket pair (`pair`, whose ends the caller closes) and closes it: the socket
// then lives on in the message in flight, held by no process, as a socket of another user's process
// looks to one that is not root. System calls only, so a forked child may use it.
inline bool leave_in_flight(int fd, int pair[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    __builtin_memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    const bool sent = ::sendmsg(pair[0], &message, 0) == 1;
    ::close(fd);
    return sent;
}

// Runs `work` (system calls only: the parent may have other threads) in a forked child as nobody;
// whether it returned true there.
template <class Work>
bool as_other_user(Work work) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(other_user_detail::become_nobody() && work() ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a program runs as nobody: its working folder (nobody must be able to enter it), its umask,
// and core dumps allowed (RLIMIT_CORE unlimited), as a user who asked for them has it.
struct OtherUserLaunch {
    std::string working_dir;
    mode_t umask = 022;
};

// Starts `exe` without arguments as nobody with `environment` ("NAME=value"); ended by SIGKILL
// if the test dies. The child's id, or -1.
inline pid_t spawn_as_other_user(const std::string& exe, const std::vector<std::string>& environment, const OtherUserLaunch& launch) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = exe;
    char* argv[] = {program.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!other_user_detail::become_nobody() || ::chdir(launch.working_dir.c_str()) != 0) ::_exit(126);
    // Set after the switch of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    ::umask(launch.umask);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
}

class OtherUserPeer {
public:
    enum class End { Closed, TimedOut, ConnectFailed, SwitchFailed, Lost };
    struct Outcome {
        End end = End::Lost;
        std::string received;  // what the server sent before the end
    };

    // The child runs at once; it holds its connection for at most `limit` after sending.
    OtherUserPeer(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = std::chrono::seconds(10),
                  const LoopbackRoad& road = {}) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            run_child(port, request, limit, road, report[1]);
        }
        ::close(report[1]);
        m_report = report[0];
        if (m_pid < 0) {
            ::close(m_report);
            m_report = -1;
        }
    }
    ~OtherUserPeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0) ::close(m_report);
    }
    OtherUserPeer(const OtherUserPeer&) = delete;
    OtherUserPeer& operator=(const OtherUserPeer&) = delete;

    // Waits for the child's end (its own limit bounds it) and says how it went.
    Outcome finish() {
        Outcome outcome;
        if (m_pid <= 0) return outcome;
        std::string report;
        char chunk[4096];
        while (true) {
            const auto n = ::read(m_report, chunk, sizeof chunk);
            if (n <= 0) break;
            report.append(chunk, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (!WIFEXITED(status) || report.empty()) return outcome;
        outcome.end = static_cast<End>(report[0] - '0');
        outcome.received = report.substr(1);
        return outcome;
    }

private:
    // Only system calls from here on: the parent may have had other threads at the fork.
    [[noreturn]] static void run_child(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit,
                                       const LoopbackRoad& road, int report) {
        const auto say = [report](End end, const char* data, std::size_t size) {
            const char code = static_cast<char>('0' + static_cast<int>(end));
            (void)!::write(report, &code, 1);
            if (size > 0) (void)!::write(report, data, size);
            ::_exit(0);
        };
        if (!other_user_detail::become_nobody()) say(End::SwitchFailed, nullptr, 0);
        const int fd = connect_by(road, port);
        if (fd < 0) say(End::ConnectFailed, nullptr, 0);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        static char received[16384];
        std::size_t size = 0;
        int left_ms = static_cast<int>(limit.count());
        while (true) {
            pollfd ready{fd, POLLIN, 0};
            timespec before{};
            ::clock_gettime(CLOCK_MONOTONIC, &before);
            if (left_ms <= 0 || ::poll(&ready, 1, left_ms) != 1) say(End::TimedOut, received, size);
            const auto n = ::recv(fd, received + size, sizeof received - size, 0);
            // A reset (the server closed with the request unread) is a close too.
            if (n <= 0) say(End::Closed, received, size);
            size += static_cast<std::size_t>(n);
            if (size == sizeof received) say(End::TimedOut, received, size);
            timespec after{};
            ::clock_gettime(CLOCK_MONOTONIC, &after);
            left_ms -= static_cast<int>((after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000);
        }
    }

    pid_t m_pid = -1;
    int m_report = -1;
};

// A listener of another user: a forked child that drops to `nobody` and listens on the loopback
// `port` (127.0.0.1, or ::1), holding it until the object goes. With Holds::BoundOnly it binds the
// address without SO_REUSEADDR and does not listen: no TCP table shows such a socket, and nobody
// else can bind the address while it is held. With Network::OwnNew (root only) it does so in a
// network of its own, which a program joins through join_network(network()): there no earlier
// connection's TIME_WAIT on the port keeps a bind without SO_REUSEADDR from succeeding. With
// Process::Hidden the socket is held by no process's descriptor table (it waits in a message the
// child sent itself), so that even root finds no process behind it, as a user who is not root
// finds none behind another user's socket; the TCP table still names its user.
class OtherUserListener {
public:
    enum class Holds { Listening, BoundOnly };
    enum class Network { Shared, OwnNew };
    enum class Process { Seen, Hidden };

    OtherUserListener(std::uint16_t port, LoopbackRoad::To on, Holds holds = Holds::Listening,
                      Network network = Network::Shared, Process process = Process::Seen) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            if (network == Network::OwnNew && !enter_own_network()) ::_exit(1);
            run_child(port, on, holds, process, report[1]);
        }
        ::close(report[1]);
        char said = 0;
        m_holding = m_pid > 0 && ::read(report[0], &said, 1) == 1 && said == 'L';
        ::close(report[0]);
    }
    ~OtherUserListener() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    // Whether the child holds the port as asked.
    bool holding() const { return m_holding; }
    // The child's network namespace.
    std::string network() const { return "/proc/" + std::to_string(m_pid) + "/ns/net"; }

private:
    [[noreturn]] static void run_child(std::uint16_t port, LoopbackRoad::To on, Holds holds, Process process, int report) {
        if (!other_user_detail::become_nobody()) ::_exit(1);
        sockaddr_storage address;
        const auto size = loopback_address(on == LoopbackRoad::To::Ipv4 ? AF_INET : AF_INET6, on, port, address);
        const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
        const int reuse = 1;
        if (holds == Holds::Listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) ::_exit(1);
        if (holds == Holds::Listening && ::listen(fd, 8) != 0) ::_exit(1);
        int pair[2];
        if (process == Process::Hidden && !leave_in_flight(fd, pair)) ::_exit(1);
        (void)!::write(report, "L", 1);
        while (true) ::pause();
    }

    pid_t m_pid = -1;
    bool m_holding = false;
};

}  // namespace talv::test
