/*
 * Checks platform::read_tcp_table against real loopback sockets, through the states, owning pids
 * and uids it reports. Each test lets the system pick a port, learns it with getsockname and then
 * looks at the rows read for that port. The second test first checks a listener of its own user,
 * then frees the port and has another user listen on it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <testing/other_user.hpp>

#include "platform/tcp_table.hpp"

namespace {

// Owns one descriptor and closes it at scope end, also when an ASSERT leaves the test early. -1
// means nothing is held.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(TcpTable, ListenerAndConnectionOnOnePortShowTheirStatesAndOwner) {
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    // The port stays 0, so bind picks a free one and getsockname below fills it in.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);

    Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
    // The kernel completes the handshake from the backlog, so connect returns before accept is
    // called on this same thread.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Fd accepted{::accept(listener.fd, nullptr, nullptr)};

    auto rows = platform::read_tcp_table(port);
    ASSERT_TRUE(rows) << rows.error();
    const auto self = static_cast<std::uint32_t>(::getpid());
    // A row counts only if this process is its sole owner.
    auto count = [&](platform::TcpState state) {
        return std::count_if(rows->begin(), rows->end(), [&](const platform::TcpSocketRow& row) {
            return row.local_port == port && row.state == state && row.owner_pids == std::vector<std::uint32_t>{self};
        });
    };
    EXPECT_EQ(count(platform::TcpState::Listen), 1);
    EXPECT_EQ(count(platform::TcpState::Established), 1);  // the accepted side has the port as local port
    for (const auto& row : *rows) EXPECT_EQ(row.local_port, port);
}

// The uid of a row is visible whoever made the socket, even where its process is not.
TEST(TcpTable, ListenerRowsNameTheUserWhoseProcessMadeThem) {
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_EQ(::listen(listener.fd, 1), 0);  // on a port the system picks, any address
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto own_port = ntohs(addr.sin_port);
    const auto listener_uid = [](std::uint16_t port) -> std::optional<std::uint32_t> {
        auto rows = platform::read_tcp_table(port);
        if (!rows) return std::nullopt;
        for (const auto& row : *rows) {
            // Rows in other states are passed over, so only a listener's uid is compared.
            if (row.state == platform::TcpState::Listen) return row.uid;
        }
        return std::nullopt;
    };
    EXPECT_EQ(listener_uid(own_port), ::geteuid());
    // The skip comes after the check on the own uid, which therefore runs on every machine.
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    // A port this process just held, so free now.
    ::close(std::exchange(listener.fd, -1));
    talv::test::OtherUserListener other(own_port, talv::test::LoopbackRoad::To::Ipv4);  // 127.0.0.1
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(listener_uid(own_port), talv::test::kNobody);
}

}  // namespace
