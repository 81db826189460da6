#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <testing/other_user.hpp>

#include <gtest/gtest.h>

#include "platform/peer_owner.hpp"

namespace {

struct HeldFd {
    int fd = -1;
    ~HeldFd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_storage loopback_end(std::uint16_t port) {
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

// A listener on a free loopback port of the given family.
struct LoopbackListener {
    explicit LoopbackListener(int family = AF_INET) : socket{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET) {
            address = loopback_end(0);
            size = sizeof(sockaddr_in);
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            size = sizeof(sockaddr_in6);
        }
        bound = ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(socket.fd, 8) == 0;
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        this->address = address;
        this->size = size;
    }
    HeldFd socket;
    bool bound = false;
    std::uint16_t port = 0;
    sockaddr_storage address{};
    socklen_t size = 0;
};

TEST(PeerOwner, OwnConnectionsOverIpv4AndIpv6AreOwnedByThisUser) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackListener listener(family);
        if (family == AF_INET6 && !listener.bound) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_TRUE(listener.bound);
        HeldFd client{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&listener.address), listener.size), 0);
        HeldFd accepted{::accept(listener.socket.fd, nullptr, nullptr)};
        ASSERT_GE(accepted.fd, 0);
        // Both ends, seen from either side.
        for (const int fd : {accepted.fd, client.fd}) {
            auto owner = platform::peer_owner(fd);
            ASSERT_TRUE(owner) << owner.error().message;
            EXPECT_EQ(*owner, ::geteuid());
        }
    }
}

TEST(PeerOwner, PeerHeldByAChildOfAnotherUserIsThatUsers) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    LoopbackListener listener;
    ASSERT_TRUE(listener.bound);
    talv::test::OtherUserPeer peer(listener.port, "hello");
    HeldFd accepted{::accept(listener.socket.fd, nullptr, nullptr)};
    ASSERT_GE(accepted.fd, 0);
    auto owner = platform::peer_owner(accepted.fd);
    ::close(std::exchange(accepted.fd, -1));
    EXPECT_EQ(peer.finish().end, talv::test::OtherUserPeer::End::Closed);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(*owner, talv::test::kNobody);
}

TEST(PeerOwner, EndsOfNoConnectionAreAClearError) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.bound);
    HeldFd unbound{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_storage unix_end{};
    unix_end.ss_family = AF_UNIX;
    struct Case {
        const char* name;
        sockaddr_storage local;
        sockaddr_storage remote;
        platform::PeerOwnerErrorKind kind;
    };
    // The listener's own port as the local end: the kernel would offer the listener itself.
    const Case cases[] = {
        {"no such pair of ends", loopback_end(listener.port), loopback_end(1), platform::PeerOwnerErrorKind::NotFound},
        {"an end that is not IP", unix_end, loopback_end(1), platform::PeerOwnerErrorKind::BadAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = platform::tcp_socket_owner(c.local, c.remote);
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().kind, c.kind);
        EXPECT_FALSE(owner.error().message.empty());
    }
    auto unconnected = platform::peer_owner(unbound.fd);
    ASSERT_FALSE(unconnected);
    EXPECT_EQ(unconnected.error().kind, platform::PeerOwnerErrorKind::NotFound);
    EXPECT_EQ(unconnected.error().message, "连接已断开");
}

TEST(PeerOwner, PeerThatClosedItsSocketHasNoOwner) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.bound);
    HeldFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&listener.address), listener.size), 0);
    HeldFd accepted{::accept(listener.socket.fd, nullptr, nullptr)};
    ::close(std::exchange(client.fd, -1));
    // Its socket lingers in FIN_WAIT2 or TIME_WAIT, where the kernel reports uid 0 whoever made it.
    auto owner = platform::peer_owner(accepted.fd);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().kind, platform::PeerOwnerErrorKind::Unowned);
}

}  // namespace
