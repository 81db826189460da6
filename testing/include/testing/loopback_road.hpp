#pragma once
// The roads a program of this machine takes to a loopback server: an IPv4 socket, or an IPv6 one
// to the IPv4-mapped address (as Java's and .NET's sockets connect to 127.0.0.1), either bound to
// the loopback device or not (SO_BINDTODEVICE "lo", as `curl --interface lo`); and to ::1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace talv::test {

struct LoopbackRoad {
    enum class To { Ipv4, Ipv6 };  // 127.0.0.1 or ::1

    std::string_view name = "IPv4";
    int family = AF_INET;  // of the caller's socket
    bool bound_to_lo = false;
    To to = To::Ipv4;
};

inline constexpr LoopbackRoad kIpv4Roads[] = {
    {"IPv4", AF_INET, false, LoopbackRoad::To::Ipv4},
    {"IPv6 socket to ::ffff:127.0.0.1", AF_INET6, false, LoopbackRoad::To::Ipv4},
    {"IPv4 socket bound to lo", AF_INET, true, LoopbackRoad::To::Ipv4},
    {"IPv6 socket to ::ffff:127.0.0.1 bound to lo", AF_INET6, true, LoopbackRoad::To::Ipv4},
};

inline constexpr LoopbackRoad kIpv6Roads[] = {
    {"::1", AF_INET6, false, LoopbackRoad::To::Ipv6},
    {"::1 bound to lo", AF_INET6, true, LoopbackRoad::To::Ipv6},
};

// The loopback address `to` with `port` as a socket of `family` names it (127.0.0.1 from an IPv6
// socket is ::ffff:127.0.0.1); its size.
inline socklen_t loopback_address(int family, LoopbackRoad::To to, std::uint16_t port, sockaddr_storage& address) {
    address = {};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (to == LoopbackRoad::To::Ipv6) {
        v6.sin6_addr = in6addr_loopback;
    } else {
        const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        std::memcpy(&v6.sin6_addr, mapped, sizeof mapped);
    }
    return sizeof v6;
}

// A new socket connected to the loopback `port` by `road`: its descriptor, or -1 (errno says why).
// Only system calls, so a forked child may use it.
inline int connect_by(const LoopbackRoad& road, std::uint16_t port) {
    const int fd = ::socket(road.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    static constexpr char kLo[] = "lo";
    sockaddr_storage address;
    const auto size = loopback_address(road.family, road.to, port, address);
    if ((road.bound_to_lo && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLo, sizeof kLo) != 0) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

// Whether this system has an IPv6 loopback address to listen on.
inline bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage address;
    const auto size = loopback_address(AF_INET6, LoopbackRoad::To::Ipv6, 0, address);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    ::close(fd);
    return bound;
}

// Sends `request` on a new connection by `road` and reads until the server closes it, what came
// back holds `until` (when given), or `limit` passes: what came back. None when no connection
// could be made.
inline std::optional<std::string> exchange_by(const LoopbackRoad& road, std::uint16_t port, std::string_view request,
                                              std::string_view until = {},
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int fd = connect_by(road, port);
    if (fd < 0) return std::nullopt;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
        if (!until.empty() && received.find(until) != std::string::npos) break;
    }
    ::close(fd);
    return received;
}

}  // namespace talv::test
