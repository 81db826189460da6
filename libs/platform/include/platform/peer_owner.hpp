#pragma once
// The user owning a TCP socket on this machine, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) by the socket's exact four-tuple: one request and one answer,
// whatever the number of sockets the machine holds. A socket belongs to the user that created it.

#include <sys/socket.h>

#include <cstdint>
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

// The uid owning the TCP socket whose own local end is `local` and remote end `remote` (IPv4,
// IPv6, or IPv4-mapped IPv6 addresses, which are asked as IPv4).
tl::expected<std::uint32_t, PeerOwnerError> tcp_socket_owner(const sockaddr_storage& local, const sockaddr_storage& remote);

// The uid owning the other end of the connected TCP socket `fd` on this machine: the socket whose
// local end is `fd`'s remote end and whose remote end is `fd`'s local one.
tl::expected<std::uint32_t, PeerOwnerError> peer_owner(int fd);

}  // namespace platform
