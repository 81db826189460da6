#pragma once
// The system's table of TCP sockets, IPv4 rows first, then IPv6, each with its local port, state
// and owning processes. On Windows this is GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, once
// for AF_INET and once for AF_INET6 (exactly one owner per row); here /proc/net/tcp and tcp6, with
// owners found by matching socket inodes under /proc/<pid>/fd (sockets of processes this user may
// not inspect, another user's or one that keeps itself from being dumped, have no owner).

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
    std::uint32_t uid = 0;    // the user whose process made the socket
    std::uint64_t inode = 0;  // the socket's inode (0 once no process holds it)
};

// The rows in table order; with `only_port`, just the rows of that local port (owners are looked
// up only for the rows returned). Fails with a text when the IPv4 table cannot be read; a missing
// IPv6 table (IPv6 switched off) counts as empty.
tl::expected<std::vector<TcpSocketRow>, std::string> read_tcp_table(std::optional<std::uint16_t> only_port = std::nullopt);

}  // namespace platform
