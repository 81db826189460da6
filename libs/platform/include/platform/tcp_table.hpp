#pragma once
// The system's table of TCP sockets, IPv4 rows first, then IPv6, each with its local port, state
// and owning processes. On Windows this is GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, once
// for AF_INET and once for AF_INET6 (exactly one owner per row); here /proc/net/tcp and tcp6, with
// owners found by matching socket inodes under /proc/<pid>/fd (sockets of processes this user may
// not inspect, another user's or one that keeps itself from being dumped, have no owner), and the
// user owning each socket from the table itself.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform {

enum class TcpState {
    Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2,
    CloseWait, Closing, LastAck, TimeWait, DeleteTcb, Other,
};

struct TcpSocketRow {
    std::uint16_t local_port = 0;  // host byte order
    TcpState state = TcpState::Other;
    std::vector<std::uint32_t> owner_pids;
    // The user whose process made the socket, visible whoever it is (0 once no process holds it).
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // the socket's inode (0 once no process holds it)
};

// The rows in table order; with `only_port`, just the rows of that local port (owners are looked
// up only for the rows returned). Fails with a text when the IPv4 table cannot be read; a missing
// IPv6 table (IPv6 switched off) counts as empty.
tl::expected<std::vector<TcpSocketRow>, std::string> read_tcp_table(std::optional<std::uint16_t> only_port = std::nullopt);

// One end of a TCP socket: an IPv6 address, an IPv4 one in its IPv4-mapped form, so that a socket
// is the same end whichever family the other side's socket has; the port in host byte order.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// The end an IPv4 or IPv6 socket address names; none for any other family.
std::optional<TcpEnd> tcp_end_of(const sockaddr_storage& address);

struct TcpSocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0 once no process holds the socket (closed, TIME_WAIT)
};

// The socket whose own end is `local` and whose other end is `remote`, from both tables (an IPv4
// connection made from an IPv6 socket is a row of tcp6 with mapped addresses); none when no row
// has these ends. Of two rows with the same ends, one a process still holds comes first. Fails
// with a text when the IPv4 table cannot be read.
tl::expected<std::optional<TcpSocketOwner>, std::string> find_tcp_socket(const TcpEnd& local, const TcpEnd& remote);

}  // namespace platform
