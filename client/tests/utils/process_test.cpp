#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/process.hpp"

namespace {

struct Socket {
    int fd = -1;
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
};

const auto kSelf = static_cast<std::uint32_t>(::getpid());

// A listener on 127.0.0.1 and a port the system picked.
void listen_on_loopback(Socket& s) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s.fd, 1), 0);
}

TEST(FindPortOwner, FindsIpv4Listener) {
    Socket s(AF_INET);
    listen_on_loopback(s);
    EXPECT_EQ(talv::utils::find_port_owner(s.port()), kSelf);
}

TEST(FindPortOwner, FindsListenerBoundOnlyToTheIpv6AnyAddress) {
    Socket s(AF_INET6);
    if (s.fd < 0) GTEST_SKIP() << "no IPv6 here";
    int only_v6 = 1;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s.fd, 1), 0);
    EXPECT_EQ(talv::utils::find_port_owner(s.port()), kSelf);
}

TEST(FindPortOwner, PortWithOnlyConnectionsIsFree) {
    // Listen, connect, then close the listener: the port keeps two connected sockets.
    Socket listener(AF_INET);
    listen_on_loopback(listener);
    const auto port = listener.port();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    Socket client(AF_INET);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Socket accepted(AF_INET);
    ::close(accepted.fd);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    ::close(listener.fd);
    listener.fd = -1;
    EXPECT_EQ(talv::utils::find_port_owner(port), std::nullopt);
}

}  // namespace
