/*
 * Finds who listens on a TCP port, kills a process by id and waits for a child's end. The port
 * queries share one table read and filter in port_listeners. kill_process opens a pidfd, checks
 * the process, records the signal in a mutex-guarded map and then sends it, so signal_sent can
 * answer for it until forget_signals_sent drops the entry. ListenerNotice holds a pipe's read end
 * and parses one line from it on demand.
 */
#include "utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/listener_notice.hpp>
#include <platform/tcp_table.hpp>

#include "logging/log.hpp"

namespace talv::utils {
namespace {

auto process_log() { return logging::logger("talv_client::utils::process"); }

// Hands the outcome back unchanged, so each return in kill_process can log and return in one
// expression.
KillOutcome logged(KillOutcome outcome, std::uint32_t pid) {
    auto log = process_log();
    switch (outcome) {
        case KillOutcome::Terminated: log->info("已终止进程 pid={}", pid); break;
        case KillOutcome::NotRunning: log->info("进程已退出，无需终止 pid={}", pid); break;
        case KillOutcome::Failed: log->warn("终止进程失败 pid={}", pid); break;
    }
    return outcome;
}

// The signals kill_process sent, by process id, one bit per signal number.
struct SentSignals {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint64_t> by_pid;
};

SentSignals& sent_signals() {
    static auto* const instance = new SentSignals();  // never destroyed: the blocking pool may kill late
    return *instance;
}

// Signal 1 takes bit 0 and signal 64 bit 63, so SIGKILL (9) is 1 << 8. A number outside 1 to 64
// gives 0, which sets no bit and matches none.
std::uint64_t signal_bit(int signal) { return signal >= 1 && signal <= 64 ? std::uint64_t{1} << (signal - 1) : 0; }

void note_signal_sent(std::uint32_t pid, int signal) {
    auto& sent = sent_signals();
    std::lock_guard lock(sent.mutex);
    // A pid seen for the first time starts at 0; OR keeps the bits of signals noted earlier.
    sent.by_pid[pid] |= signal_bit(signal);
}

}  // namespace

std::vector<platform::TcpSocketRow> port_listeners(std::uint16_t port) {
    auto rows = platform::read_tcp_table(port);
    if (!rows) {
        process_log()->warn("枚举系统 socket 失败: {}", rows.error());
        return {};
    }
    // Accepted connections share their listener's local port, so the state has to be checked as
    // well as the port.
    std::erase_if(*rows, [port](const platform::TcpSocketRow& row) {
        return row.local_port != port || row.state != platform::TcpState::Listen;
    });
    return std::move(*rows);
}

std::optional<std::uint32_t> find_port_owner(std::uint16_t port) {
    for (const auto& row : port_listeners(port)) {
        // An owner that is unknown or 0 does not end the search; a later row may name one. A port
        // in use can therefore still give nullopt.
        if (row.owner_pids.empty() || row.owner_pids.front() == 0) continue;
        return row.owner_pids.front();
    }
    return std::nullopt;
}

std::vector<PortListener> port_listener_owners(std::uint16_t port) {
    std::vector<PortListener> owners;
    for (const auto& row : port_listeners(port)) {
        // Unlike find_port_owner, a row without a usable pid still gives an entry, carrying just
        // the uid.
        PortListener owner{row.uid, std::nullopt, std::nullopt};
        if (!row.owner_pids.empty() && row.owner_pids.front() != 0) {
            owner.pid = row.owner_pids.front();
            if (auto name = platform::process_name(*owner.pid)) owner.name = std::move(*name);
        }
        owners.push_back(std::move(owner));
    }
    return owners;
}

bool is_protected_pid(std::uint32_t pid) {
    return pid == 0 || pid == 4 || pid == static_cast<std::uint32_t>(::getpid());
}

bool is_program_of_ours(std::uint32_t pid, const std::filesystem::path& program) {
    auto user = platform::process_user(pid);
    if (!user || *user != ::getuid()) return false;
    auto running = platform::process_executable(pid);
    if (!running && running.error().value() == EACCES) {
        auto name = platform::process_name(pid);
        // The kernel's name is cut to a fixed length, so the file name is cut to the same length
        // before comparing.
        return name && *name == program.filename().string().substr(0, platform::kProcessNameLimit);
    }
    if (!running) return false;
    std::string name = running->filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is 10 characters long: "tool (deleted)" shrinks from 14 to the 4 of "tool".
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name == program.filename().string();
}

KillOutcome kill_process(std::uint32_t pid, const std::filesystem::path& program, const KillProbe& probe) {
    // The pidfd pins the process: what is checked below is what receives the signal.
    auto pidfd = platform::open_pidfd(pid);
    if (!pidfd) return logged(KillOutcome::NotRunning, pid);
    // A process that has ended but is not yet reaped can still be opened, so a zero wait filters
    // it out before any signal is noted.
    if (probe.ends_within(*pidfd, std::chrono::milliseconds(0))) return logged(KillOutcome::NotRunning, pid);
    if (!is_program_of_ours(pid, program)) return logged(KillOutcome::NotRunning, pid);
    // Noted before it is sent, so whoever sees the process end sees the note too.
    note_signal_sent(pid, SIGKILL);
    // EPERM means this user may not signal the process, which counts as not ours, like the checks
    // above.
    if (auto sent = platform::pidfd_signal(*pidfd, SIGKILL); !sent) {
        return logged(sent.error().value() == EPERM ? KillOutcome::NotRunning : KillOutcome::Failed, pid);
    }
    // A successful send does not mean the process is gone, so Terminated is reported once the
    // pidfd shows its end within the limit.
    return logged(probe.ends_within(*pidfd, probe.limit) ? KillOutcome::Terminated : KillOutcome::Failed, pid);
}

ListenerNotice::~ListenerNotice() { close_locked(); }

// Closes the previous pipe, then makes the new one non-blocking: inode() reads with the mutex held
// and would otherwise stall its caller, and watch and forget too, until the child writes.
void ListenerNotice::watch(int read_end) {
    std::lock_guard lock(m_mutex);
    close_locked();
    m_fd = read_end;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

void ListenerNotice::forget() {
    std::lock_guard lock(m_mutex);
    close_locked();
}

std::uint64_t ListenerNotice::inode() {
    std::lock_guard lock(m_mutex);
    // A notice is one short line; anything longer is not one.
    constexpr std::size_t kLongest = 64;
    char chunk[kLongest];
    // Text read so far stays in m_text between calls, so a line arriving in pieces is joined. A
    // nonzero inode ends the reading for this child.
    while (m_fd >= 0 && m_inode == 0 && m_text.size() < kLongest) {
        // With 20 bytes held, at most 44 more are read, so m_text never grows past 64.
        const ssize_t got = ::read(m_fd, chunk, kLongest - m_text.size());
        if (got < 0 && errno == EINTR) continue;
        // End of pipe and "nothing there yet" both stop this call; a later call tries again.
        if (got <= 0) break;
        m_text.append(chunk, static_cast<std::size_t>(got));
        if (const auto end = m_text.find('\n'); end != std::string::npos) {
            m_inode = platform::parse_listener_notice(std::string_view(m_text).substr(0, end + 1)).value_or(0);
        }
    }
    return m_inode;
}

// Callers other than the destructor hold m_mutex. Setting m_fd to -1 keeps a repeated call from
// closing the same descriptor number twice.
void ListenerNotice::close_locked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_text.clear();
    m_inode = 0;
}

bool signal_sent(std::uint32_t pid, int signal) {
    auto& sent = sent_signals();
    std::lock_guard lock(sent.mutex);
    // Uses find, not operator[], so that asking about a pid adds no entry.
    const auto found = sent.by_pid.find(pid);
    return found != sent.by_pid.end() && (found->second & signal_bit(signal)) != 0;
}

// The system reuses process ids: an entry left behind would credit an old kill to a later process
// with the same id.
void forget_signals_sent(std::uint32_t pid) {
    auto& sent = sent_signals();
    std::lock_guard lock(sent.mutex);
    sent.by_pid.erase(pid);
}

// The coroutine keeps a reference, so `child` must outlive the wait.
boost::asio::awaitable<tl::expected<std::string, std::string>> wait_for_exit(platform::ChildProcess& child) {
    namespace asio = boost::asio;
    // The stream_descriptor closes its descriptor when destroyed; the duplicate leaves the child's
    // own pidfd open.
    const int fd = ::dup(child.pidfd().get());
    if (fd < 0) co_return tl::unexpected(std::error_code(errno, std::system_category()).message());
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor readable(executor, fd);
    // A pidfd turns readable when its process ends; nothing is read from it. as_tuple delivers a
    // failed or cancelled wait as `ec` instead of an exception.
    auto waiting = readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec) co_return tl::unexpected(ec.message());
    auto status = child.reap();
    if (!status) co_return tl::unexpected(status.error().message());
    co_return std::move(*status);
}

}  // namespace talv::utils
