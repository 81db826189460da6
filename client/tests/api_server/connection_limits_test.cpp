// Connections that keep the server waiting: silent, stalled inside a request, idle between requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_server/response.hpp"
#include "test_server.hpp"

namespace talv::api_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestClient;
using testing::TestServer;

asio::awaitable<HttpResponse> answer_version(HttpRequest) { co_return envelope_response(api_success(VersionData{"v"})); }

// Busy for longer than a request may stall: the answer must still come.
template <int Milliseconds>
asio::awaitable<HttpResponse> answer_later(HttpRequest) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(Milliseconds));
    co_await timer.async_wait(asio::use_awaitable);
    co_return envelope_response(api_success(VersionData{"late"}));
}

std::function<std::shared_ptr<Router>(std::uint16_t)> routes() {
    return [](std::uint16_t port) {
        auto router = std::make_shared<Router>(RouterSettings{port});
        router->add(RouteGroup::Read, "GET", "/version", answer_version);
        router->add(RouteGroup::Read, "GET", "/busy", answer_later<1200>);
        return router;
    };
}

// A plain socket, so the test decides byte by byte what the server gets.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    void send(std::string_view bytes) const { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Reads what the server sends until it closes; true when it closed within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
            char chunk[4096];
            const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            m_received.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }

    // Still open, without waiting.
    bool open_now() const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return true;
        char byte;
        return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    const std::string& received() const { return m_received; }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_received;
};

std::string version_request(std::uint16_t port) {
    return fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
}

TEST(ConnectionLimits, SilentConnectionsAreClosedAfterTheirLimitAndHoldNothingUp) {
    const ConnectionLimits limits{3s, 6s};
    TestServer server(routes(), 2, limits);
    const auto port = server.port();
    const auto opened = Clock::now();
    std::vector<std::unique_ptr<RawConnection>> silent;
    // Nothing at all, half a request line, a header without its end, a body that stops short.
    const std::string starts[] = {"", "GET /vers", fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port),
                                  fmt::format("POST /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{{\"a",
                                              port)};
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(silent.back()->connected());
        silent.back()->send(starts[i % std::size(starts)]);
    }

    // Answered while every silent connection is still held.
    TestClient client(port);
    EXPECT_EQ(client.send("GET", "/version").result_int(), 200);
    for (const auto& connection : silent) EXPECT_TRUE(connection->open_now());

    for (const auto& connection : silent) {
        EXPECT_TRUE(connection->closed_within(30s));
        EXPECT_EQ(connection->received(), "");
    }
    EXPECT_GE(Clock::now() - opened, limits.request_stall);
    EXPECT_EQ(TestClient(port).send("GET", "/version").result_int(), 200);
}

TEST(ConnectionLimits, KeptAliveConnectionIsClosedAfterItsIdleLimit) {
    const ConnectionLimits limits{400ms, 1500ms};
    TestServer server(routes(), 2, limits);
    RawConnection connection(server.port());
    // Read before the send: the server's wait cannot start before its bytes go out, while this
    // thread may be put aside for a while between the send and a clock read after it.
    const auto sent = Clock::now();
    connection.send(version_request(server.port()));
    ASSERT_TRUE(connection.closed_within(20s));
    // The answer came first, and the idle limit, not the shorter request limit, closed it.
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 200 OK\r\n")) << connection.received();
    EXPECT_GE(Clock::now() - sent, limits.keep_alive_idle);
}

TEST(ConnectionLimits, RequestStallingOnAKeptAliveConnectionIsCutAtItsOwnLimit) {
    const ConnectionLimits limits{400ms, 3s};
    TestServer server(routes(), 2, limits);
    RawConnection connection(server.port());
    connection.send(version_request(server.port()));
    // Well into the idle wait, the next request starts and stops half way: its own limit, much
    // nearer than the idle one, closes the connection.
    EXPECT_FALSE(connection.closed_within(1s));
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 200 OK\r\n")) << connection.received();
    const auto stalled = Clock::now();
    connection.send("GET /vers");
    ASSERT_TRUE(connection.closed_within(20s));
    EXPECT_GE(Clock::now() - stalled, limits.request_stall);
    EXPECT_LT(Clock::now() - stalled, limits.keep_alive_idle - 1s);
}

TEST(ConnectionLimits, RequestBeingAnsweredOrStillArrivingIsNotCut) {
    const ConnectionLimits limits{400ms, 1500ms};
    TestServer server(routes(), 2, limits);
    // The handler takes three times the request limit.
    TestClient client(server.port());
    const auto busy = client.send("GET", "/busy");
    EXPECT_EQ(busy.result_int(), 200);
    EXPECT_EQ(busy.body(), R"({"code":200,"success":true,"message":"操作成功","data":{"version":"late"}})");

    // Byte by byte, each gap well inside the limit, the whole well past it.
    RawConnection trickle(server.port());
    const auto request = version_request(server.port());
    const auto started = Clock::now();
    for (const char c : request) {
        trickle.send(std::string_view(&c, 1));
        std::this_thread::sleep_for(limits.request_stall / 8);
    }
    ASSERT_GT(Clock::now() - started, limits.request_stall);
    ASSERT_TRUE(trickle.closed_within(20s));
    EXPECT_TRUE(trickle.received().starts_with("HTTP/1.1 200 OK\r\n")) << trickle.received();
}

}  // namespace
}  // namespace talv::api_server
