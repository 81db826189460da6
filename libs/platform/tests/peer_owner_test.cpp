#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>
#include <testing/confinement.hpp>
#include <testing/loopback_road.hpp>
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

constexpr platform::PeerOwnerWay kWays[] = {platform::PeerOwnerWay::SocketDiag, platform::PeerOwnerWay::TcpTable};

const char* way_name(platform::PeerOwnerWay way) {
    return way == platform::PeerOwnerWay::SocketDiag ? "socket diagnostics" : "TCP tables";
}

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

// Every road a program may take to a loopback server (an IPv6 socket to the mapped address, a
// socket bound to lo, ::1) is found either way, and names the user whose program took it.
TEST(PeerOwner, EveryLoopbackRoadIsFoundEitherWayAndNamesItsUser) {
    LoopbackListener v4;
    ASSERT_TRUE(v4.bound);
    LoopbackListener v6(AF_INET6);
    for (const auto way : kWays) {
        SCOPED_TRACE(way_name(way));
        for (const auto roads : {std::span<const talv::test::LoopbackRoad>(talv::test::kIpv4Roads),
                                 std::span<const talv::test::LoopbackRoad>(talv::test::kIpv6Roads)}) {
            for (const auto& road : roads) {
                SCOPED_TRACE(road.name);
                const auto& listener = road.to == talv::test::LoopbackRoad::To::Ipv4 ? v4 : v6;
                if (!listener.bound) continue;  // no IPv6 loopback here
                HeldFd client{talv::test::connect_by(road, listener.port)};
                ASSERT_GE(client.fd, 0) << std::strerror(errno);
                HeldFd accepted{::accept(listener.socket.fd, nullptr, nullptr)};
                ASSERT_GE(accepted.fd, 0);
                for (const int fd : {accepted.fd, client.fd}) {
                    auto owner = platform::peer_owner(fd, way);
                    ASSERT_TRUE(owner) << owner.error().message;
                    EXPECT_EQ(*owner, ::geteuid());
                }
                if (!talv::test::can_switch_user()) continue;
                talv::test::OtherUserPeer peer(listener.port, "hello", std::chrono::seconds(10), road);
                HeldFd other{::accept(listener.socket.fd, nullptr, nullptr)};
                ASSERT_GE(other.fd, 0);
                auto owner = platform::peer_owner(other.fd, way);
                ::close(std::exchange(other.fd, -1));
                EXPECT_EQ(peer.finish().end, talv::test::OtherUserPeer::End::Closed);
                ASSERT_TRUE(owner) << owner.error().message;
                EXPECT_EQ(*owner, talv::test::kNobody);
            }
        }
    }
}

std::string way_found() {
    const auto ways = platform::probe_peer_owner_ways();
    if (ways.way == platform::PeerOwnerWay::SocketDiag) return "socket diagnostics";
    if (ways.way == platform::PeerOwnerWay::TcpTable) return "TCP tables; " + ways.diag_failure;
    return "none; " + ways.diag_failure + "; " + ways.table_failure;
}

// The owner of a connection of this user's, and of another user's when this test may run one.
std::string owners_seen() {
    LoopbackListener listener;
    HeldFd client{talv::test::connect_by(talv::test::kIpv4Roads[1], listener.port)};
    HeldFd accepted{::accept(listener.socket.fd, nullptr, nullptr)};
    const auto text = [](const tl::expected<std::uint32_t, platform::PeerOwnerError>& owner) {
        return owner ? std::to_string(*owner) : owner.error().message;
    };
    std::string seen = "own " + text(platform::peer_owner(accepted.fd));
    if (talv::test::can_switch_user()) {
        talv::test::OtherUserPeer peer(listener.port, "hello");
        HeldFd other{::accept(listener.socket.fd, nullptr, nullptr)};
        seen += ", other " + text(platform::peer_owner(other.fd));
    }
    return seen;
}

// What socket(AF_NETLINK) answers under the filter, as the lookup reports it.
const std::string kRefused = "socket 诊断接口不可用（socket）: Address family not supported by protocol";

TEST(PeerOwner, WhereTheDiagnosticsAreRefusedTheTablesFindTheOwnersAndTheProbeSaysSo) {
    using talv::test::in_confined_child;
    EXPECT_EQ(way_found(), "socket diagnostics");
    const auto refused = [] { return talv::test::refuse_netlink_sockets(); };
    EXPECT_EQ(in_confined_child(refused, way_found), "TCP tables; " + kRefused);
    const std::string other = talv::test::can_switch_user() ? fmt::format(", other {}", talv::test::kNobody) : "";
    EXPECT_EQ(in_confined_child(refused, owners_seen), fmt::format("own {}{}", ::geteuid(), other));
}

TEST(PeerOwner, WithNeitherWayTheProbeGivesBothReasonsAndNoOwnerIsFound) {
    using talv::test::in_confined_child;
    if (!talv::test::can_hide_tcp_tables()) GTEST_SKIP() << talv::test::kCannotHideTables;
    const auto confined = [] { return talv::test::hide_tcp_tables() && talv::test::refuse_netlink_sockets(); };
    EXPECT_EQ(in_confined_child(confined, way_found),
              "none; " + kRefused + "; 无法读取 TCP 表: /proc/net/tcp: No such file or directory");
    const std::string other = talv::test::can_switch_user() ? ", other " + kRefused : "";
    EXPECT_EQ(in_confined_child(confined, owners_seen), "own " + kRefused + other);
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
    for (const auto way : kWays) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way_name(way)) + ", " + c.name);
            auto owner = platform::tcp_socket_owner(c.local, c.remote, way);
            ASSERT_FALSE(owner);
            EXPECT_EQ(owner.error().kind, c.kind);
            EXPECT_FALSE(owner.error().message.empty());
        }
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
    // The tables show it so too.
    auto listed = platform::peer_owner(accepted.fd, platform::PeerOwnerWay::TcpTable);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, platform::PeerOwnerErrorKind::Unowned);
}

}  // namespace
