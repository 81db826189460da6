#pragma once
// The user owning a TCP socket on this machine, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) by the socket's exact four-tuple: one request and one answer,
// whatever the number of sockets the machine holds. Where the diagnostics are refused (a seccomp
// filter, a service manager's RestrictAddressFamilies=), the kernel's TCP tables (/proc/net/tcp
// and tcp6) carry the same uid and inode, read row by row. A socket belongs to the user that
// created it.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace platform {

enum class PeerOwnerErrorKind {
    Unavailable,  // the diagnostics interface could not be asked or gave no usable answer
    NotFound,     // no socket has these ends (the peer left, or is not on this machine)
    Unowned,      // the socket is there but no process holds it any more (closed, TIME_WAIT): no owner is known
    BadAddress,   // the ends are not both TCP over IPv4 or IPv6
};

struct PeerOwnerError {
    PeerOwnerErrorKind kind;
    std::string message;
};

// How an owner is found: SocketDiag asks the diagnostics and, should they fail to answer, reads
// the tables; TcpTable reads the tables alone.
enum class PeerOwnerWay { SocketDiag, TcpTable };

// The uid owning the TCP socket whose own local end is `local` and remote end `remote` (IPv4,
// IPv6, or IPv4-mapped IPv6 addresses, which name the same ends as IPv4 ones). A socket bound to
// the loopback device (SO_BINDTODEVICE "lo") is found as any other.
tl::expected<std::uint32_t, PeerOwnerError> tcp_socket_owner(const sockaddr_storage& local,
                                                            const sockaddr_storage& remote,
                                                            PeerOwnerWay way = PeerOwnerWay::SocketDiag);

// The uid owning the other end of the connected TCP socket `fd` on this machine: the socket whose
// local end is `fd`'s remote end and whose remote end is `fd`'s local one.
tl::expected<std::uint32_t, PeerOwnerError> peer_owner(int fd, PeerOwnerWay way = PeerOwnerWay::SocketDiag);

// Which way finds owners here, tried on a loopback connection of this process's own: the socket
// diagnostics when they name this process's user, else the tables when they do.
struct PeerOwnerWays {
    std::optional<PeerOwnerWay> way;  // none: neither found it, so no owner can be found here
    std::string diag_failure;         // why the diagnostics did not, when they did not
    std::string table_failure;        // why the tables did not, when they were tried and did not
};
PeerOwnerWays probe_peer_owner_ways();

}  // namespace platform
