#pragma once
// Operations on the system's processes and its TCP table.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <platform/process.hpp>
#include <platform/tcp_table.hpp>
#include <tl/expected.hpp>

namespace talv::utils {

// The listening rows of local TCP `port` in table order (IPv4 first, then IPv6; any local address);
// none, with a warning, when the table cannot be read.
std::vector<platform::TcpSocketRow> port_listeners(std::uint16_t port);

// The process listening on local TCP `port` (IPv4 rows first, then IPv6; any local address; only
// the listen state; owner id 0 skipped). None when nobody listens, or when the table cannot be
// read (then a warning is logged and the caller goes on as if the port were free).
std::optional<std::uint32_t> find_port_owner(std::uint16_t port);

// Who listens on one socket of a port: the user whose process made it, seen whoever it is, and,
// where this user may look at that process, its id and the name the kernel keeps for it (as `ps`
// shows it).
struct PortListener {
    std::uint32_t uid = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name;
};

// The listeners of local TCP `port`, one entry per socket in table order (any local address).
// Empty when nobody listens, or, with the same warning, when the table cannot be read.
std::vector<PortListener> port_listener_owners(std::uint16_t port);

// Ids that are never terminated: 0, 4 (the system's own on Windows) and this process.
bool is_protected_pid(std::uint32_t pid);

// Whether `pid` runs a program of `program`'s file name as this process's user. The name, not the
// file: after an upgrade the running sidecar's file is gone or elsewhere (its link then reads
// "... (deleted)", which is ignored). A process that keeps itself from being dumped hides its
// program link: its name as the kernel keeps it stands in.
bool is_program_of_ours(std::uint32_t pid, const std::filesystem::path& program);

// What the running child said of its listening socket on the pipe it was handed (see
// platform/listener_notice.hpp), read on demand without waiting: the child writes it before it
// listens, so a connection that reached its listener finds it there. One child at a time; shared by
// the supervisor, which watches each new child's pipe, and the connection loop, which asks.
class ListenerNotice {
public:
    ListenerNotice() = default;
    ListenerNotice(const ListenerNotice&) = delete;
    ListenerNotice& operator=(const ListenerNotice&) = delete;
    ~ListenerNotice();

    // Reads `read_end` (owned from now on) for a new child; what the previous one said is forgotten.
    void watch(int read_end);
    // The child has ended.
    void forget();
    // The inode of the socket the child announced; 0 while it has said nothing (yet).
    std::uint64_t inode();

private:
    void close_locked();

    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_text;
    std::uint64_t m_inode = 0;
};

enum class KillOutcome { Terminated, NotRunning, Failed };

// How kill_process learns that the process has gone (whether it ends within a time, waiting on
// its pidfd), and how long it waits for that after the signal.
struct KillProbe {
    std::function<bool(const platform::PidFd&, std::chrono::milliseconds)> ends_within = platform::pidfd_ends_within;
    std::chrono::milliseconds limit{1000};
};

// Terminates `pid` when it still runs and is a program of `program`'s name of this user (anything
// else reads as not running and is left alone), through a pidfd opened first, then waits on the
// pidfd up to the probe's limit for its end. The outcome is logged ("已终止进程 pid={}", "进程已退出，无需终止 pid={}",
// "终止进程失败 pid={}"); callers need not look at it. Blocks: run it on the blocking pool.
KillOutcome kill_process(std::uint32_t pid, const std::filesystem::path& program, const KillProbe& probe = {});

// Whether kill_process sent `signal` to `pid` since forget_signals_sent(pid): tells the client's own
// kill from a crash or anybody else's kill.
bool signal_sent(std::uint32_t pid, int signal);
void forget_signals_sent(std::uint32_t pid);

// Waits on the runtime until the child has ended, then reaps it: its wait text ("exit status: N",
// "signal: N (NAME)") or the error's text.
boost::asio::awaitable<tl::expected<std::string, std::string>> wait_for_exit(platform::ChildProcess& child);

}  // namespace talv::utils
