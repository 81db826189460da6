// Who the endpoint serves: connections of the user it runs as. Another user's are closed before
// their upgrade request is read, with one WARN line naming the uid.

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testing/other_user.hpp>
#include <testing/ws_client.hpp>

#include "endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using talv::asio_beast::FrameKind;
using talv::server::test::Endpoint;
using talv::server::test::LogCapture;
using talv::test::OtherUserPeer;

TEST(PeerUser, AnotherUsersConnectionIsClosedBeforeItsUpgradeWhileThisUsersIsServed) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    LogCapture log;
    Endpoint endpoint;
    // The upgrade and a first request in one go, as a process that does not wait for the 101 sends them.
    constexpr char kMaskedText[] = {'\x81', '\x82', '\x01', '\x02', '\x03', '\x04', '\x7a', '\x7f'};
    const std::string upgrade = fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\n"
                                            "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n",
                                            endpoint.port()) +
                                std::string(kMaskedText, sizeof kMaskedText);
    for (int i = 0; i < 3; ++i) {
        OtherUserPeer peer(endpoint.port(), upgrade, 3s);
        const auto outcome = peer.finish();
        EXPECT_EQ(outcome.end, OtherUserPeer::End::Closed);
        EXPECT_EQ(outcome.received, "");
    }

    auto client = talv::test::WsTestClient::connect(endpoint.port());
    ASSERT_TRUE(client) << client.error();
    auto answer = (*client)->request(R"({"id":"1","op":"ping_me","params":{}})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, FrameKind::Text);
    EXPECT_EQ(nlohmann::json::parse(answer->data)["id"], "1");

    EXPECT_EQ(log.count("拒绝其他用户的连接"), 1u);
    EXPECT_EQ(log.count(fmt::format("WARN 拒绝其他用户的连接: uid={}（仅服务 uid={}）", talv::test::kNobody, ::geteuid())), 1u);
    // Only this user's connection got as far as the connection loop.
    EXPECT_EQ(log.count("新的 WS 连接"), 1u);
}

}  // namespace
