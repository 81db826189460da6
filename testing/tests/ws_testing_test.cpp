/*
 * Runs the scripted WebSocket server and the test client against each other over a real
 * connection, covering a scripted reply, an unprompted push and a dropped connection.
 */
#include <gtest/gtest.h>

#include "testing/ws_client.hpp"
#include "testing/ws_scripted_server.hpp"

namespace {

using talv::asio_beast::FrameKind;
using talv::test::WsScriptedServer;
using talv::test::WsTestClient;

// The order matters: request() takes the scripted reply first, so the next read() can only meet
// the pushed event. The push is not recorded in received(), which holds client messages alone.
// After the drop, read() still yields a value, and its kind tells the end from text.
TEST(WsScriptedServer, AnswersByScriptPushesAndDrops) {
    WsScriptedServer server([](const std::string& text) { return std::vector<std::string>{"re:" + text}; });
    auto client = WsTestClient::connect(server.port(), nullptr, "/anything", "localhost");
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(server.wait_for_connections(1));
    auto answer = (*client)->request("hello");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "re:hello");
    server.push("event");
    auto pushed = (*client)->read();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->data, "event");
    EXPECT_EQ(server.received(), std::vector<std::string>{"hello"});
    server.drop_connections();
    auto end = (*client)->read();
    ASSERT_TRUE(end);
    EXPECT_NE(end->kind, FrameKind::Text);
}

}  // namespace
