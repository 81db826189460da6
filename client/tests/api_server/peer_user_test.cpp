// Who the listener serves: connections of the user it runs as; another user's are closed unread,
// with one bounded WARN line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/log_capture.hpp>
#include <testing/other_user.hpp>

#include "api_server/response.hpp"
#include "test_server.hpp"

namespace talv::api_server {
namespace {

using namespace std::chrono_literals;
using talv::test::OtherUserPeer;
using testing::TestClient;
using testing::TestServer;

asio::awaitable<HttpResponse> served_version(HttpRequest) { co_return envelope_response(api_success(VersionData{"v"})); }

// Returns a factory rather than a router, because RouterSettings needs the port the server passes
// in.
std::function<std::shared_ptr<Router>(std::uint16_t)> version_only() {
    return [](std::uint16_t port) {
        auto router = std::make_shared<Router>(RouterSettings{port});
        router->add(RouteGroup::Read, "GET", "/version", served_version);
        return router;
    };
}

// The Host header carries the same port as the connection, and the empty line ends the request
// head.
std::string get_version(std::uint16_t port) { return fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port); }

// Sends `request` on a new connection and reads until the server closes (or 5 s pass); what came back.
std::optional<std::string> answer_before_close(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays nullopt if the connection fails or a wait times out, which keeps those cases apart
    // from an empty string, meaning closed with no bytes sent. A test that expects "" therefore
    // fails on a timeout.
    std::optional<std::string> received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string bytes;
        pollfd ready{fd, POLLIN, 0};
        char chunk[4096];
        // The 5000 ms limit applies to each wait, so it starts again after every chunk.
        while (::poll(&ready, 1, 5000) == 1) {
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result is an error such as a reset. Linux
            // can send a reset when a socket is closed with unread input, so both count as closed.
            if (n <= 0) {
                received = bytes;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return received;
}

TEST(PeerUser, AnotherUsersConnectionIsClosedUnreadWhileThisUsersIsServed) {
    // The peer has to run under another uid, which not every environment allows.
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    talv::testing::LogCapture log;
    TestServer server(version_only());
    for (int i = 0; i < 3; ++i) {
        OtherUserPeer peer(server.port(), get_version(server.port()), 3s);
        const auto outcome = peer.finish();
        EXPECT_EQ(outcome.end, OtherUserPeer::End::Closed);
        EXPECT_EQ(outcome.received, "");
    }
    // The same server must still answer its own user after the three refusals.
    EXPECT_EQ(TestClient(server.port()).send("GET", "/version").result_int(), 200);
    // Three refusals of one uid within the interval: one line.
    EXPECT_EQ(log.count("拒绝其他用户的连接"), 1u);
    EXPECT_EQ(log.count(fmt::format("talv_client::api_server warning 拒绝其他用户的连接: uid={}（仅服务 uid={}）",
                                    talv::test::kNobody, ::geteuid())),
              1u);
}

// Injects the owner lookup into the gate, so both refusal reasons can be tested without switching
// users.
TEST(PeerUser, RefusalsAreClosedUnreadAndLoggedOncePerInterval) {
    using Lookup = platform::PeerGate::Lookup;
    const auto self = ::geteuid();
    // first_line is expected during the storm; later_line is expected from the first refusal after
    // the interval and also carries the count of those left out.
    struct Case {
        std::string_view name;
        Lookup lookup;
        std::string first_line;
        std::string later_line;
    };
    // Twenty refusals with one logged leave 19 unrecorded, the number in both later lines.
    const Case cases[] = {
        {"another uid", [](int) { return tl::expected<std::uint32_t, platform::PeerOwnerError>(4242); },
         fmt::format("warning 拒绝其他用户的连接: uid=4242（仅服务 uid={}）", self),
         fmt::format("warning 拒绝其他用户的连接: uid=4242（仅服务 uid={}，此前另有 19 次未记录）", self)},
        {"owner not found",
         [](int) {
             // A lookup that fails also refuses the connection: an unknown owner is not served.
             return tl::expected<std::uint32_t, platform::PeerOwnerError>(tl::unexpected(
                 platform::PeerOwnerError{platform::PeerOwnerErrorKind::Unavailable, "socket 诊断接口不可用（socket）: x"}));
         },
         "warning 拒绝连接，无法确定对端所属用户: socket 诊断接口不可用（socket）: x",
         "warning 拒绝连接，无法确定对端所属用户: socket 诊断接口不可用（socket）: x（此前另有 19 次未记录）"},
    };
    // All twenty connections must finish within this time, or a second line would appear early.
    constexpr auto kInterval = 1500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture log;
        // A new gate for each case starts with no earlier refusals to count or hold back a line.
        auto gate = std::make_shared<platform::PeerGate>(
            logging::logger("talv_client::api_server"),
            platform::PeerGate::Options{.served_uid = self, .lookup = c.lookup, .log_interval = kInterval});
        TestServer server(version_only(), 2, {}, gate);
        // Taken before the first connection, so the first log line cannot be earlier than this.
        const auto storm = std::chrono::steady_clock::now();
        // A storm of twenty: each closed with nothing sent back, one line for all.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(answer_before_close(server.port(), get_version(server.port())), "");
        // This word is in both refusal messages, so the count also catches a line with unexpected
        // wording.
        EXPECT_EQ(log.count("拒绝"), 1u);
        EXPECT_EQ(log.count(c.first_line), 1u);
        // Waits until 1600 ms after the start; the extra 100 ms allows for the first line being
        // logged slightly after it.
        std::this_thread::sleep_until(storm + kInterval + 100ms);
        EXPECT_EQ(answer_before_close(server.port(), get_version(server.port())), "");
        // The capture still holds the storm's line, so the total is two.
        EXPECT_EQ(log.count("拒绝"), 2u);
        EXPECT_EQ(log.count(c.later_line), 1u);
    }
}

}  // namespace
}  // namespace talv::api_server
