// Connections that keep the server waiting (silent, stalled inside a request, idle between
// requests), and callers that leave while their write request is being handled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_server/extract.hpp"
#include "api_server/response.hpp"
#include "test_server.hpp"
#include "testing/wait.hpp"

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
    // Nothing more will be sent.
    void finish() const { ::shutdown(m_fd, SHUT_WR); }
    // What the server takes of `bytes` within `limit`: all of it, unless it stops reading or closes.
    void send_within(std::string_view bytes, std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (!bytes.empty() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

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

    // Reads what the server sends until it has sent `part`; false when it did not within `limit`.
    bool received_within(std::string_view part, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (m_received.find(part) == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            m_received.append(chunk, static_cast<std::size_t>(n));
        }
        return m_received.find(part) != std::string::npos;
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

// Write requests that wait until the test lets them go, each keyed by its target: answered then,
// or abandoned when their wait is cancelled first (the caller left, or the limit passed). And a
// route whose handling the test ends by destroying its coroutine while it waits.
class HeldRequests {
public:
    enum class End { Waiting, Answered, Abandoned };

    RouteHandler held_route() const {
        return [state = m_state](HttpRequest request) { return hold(state, std::move(request.target)); };
    }
    RouteHandler droppable_route() const {
        return [state = m_state](HttpRequest) { return park(state); };
    }

    // Whether the request for `target` has reached `end` within `limit`.
    bool reaches(const std::string& target, End end, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, limit, [&] {
            const auto found = m_state->held.find(target);
            return found != m_state->held.end() && found->second.end == end;
        });
    }
    void let_go(const std::string& target) const {
        const std::lock_guard lock(m_state->mutex);
        auto& held = m_state->held.at(target);
        held.let_go = true;
        if (const auto wait = held.wait.lock()) asio::post(wait->executor, [wait] { wait->timer.cancel(); });
    }
    // Once `count` handlings wait on the droppable route, destroys them where they run.
    bool drop_parked(std::size_t count) const {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->changed.wait_for(lock, 10s, [&] { return m_state->parked.size() >= count; })) return false;
        for (auto& [executor, handler] : std::exchange(m_state->parked, {})) {
            asio::post(executor, [dropped = std::move(handler)]() mutable { auto gone = std::move(dropped); });
        }
        return true;
    }

private:
    // A handling's wait, which the handling owns.
    struct Wait {
        asio::any_io_executor executor;
        asio::steady_timer timer;
    };
    struct Held {
        std::weak_ptr<Wait> wait;
        bool let_go = false;
        End end = End::Waiting;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, Held> held;
        std::vector<std::pair<asio::any_io_executor, asio::any_completion_handler<void()>>> parked;
    };

    static asio::awaitable<HttpResponse> hold(std::shared_ptr<State> state, std::string target) {
        const auto executor = co_await asio::this_coro::executor;
        const auto wait = std::make_shared<Wait>(executor, asio::steady_timer(executor, std::chrono::hours(1)));
        {
            const std::lock_guard lock(state->mutex);
            state->held[target] = Held{wait};
            state->changed.notify_all();
        }
        auto waiting = wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
        const std::lock_guard lock(state->mutex);
        auto& held = state->held[target];
        held.end = held.let_go ? End::Answered : End::Abandoned;
        state->changed.notify_all();
        co_return envelope_response(api_success(VersionData{"held"}));
    }

    static asio::awaitable<HttpResponse> park(std::shared_ptr<State> state) {
        auto parking = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [state](auto handler) {
                const auto executor = asio::get_associated_executor(handler);
                const std::lock_guard lock(state->mutex);
                state->parked.emplace_back(executor, std::move(handler));
                state->changed.notify_all();
            },
            asio::use_awaitable);
        co_await std::move(parking);
        co_return HttpResponse{};
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

std::function<std::shared_ptr<Router>(std::uint16_t)> leaving_routes(const HeldRequests& held) {
    return [&held](std::uint16_t port) {
        auto router = std::make_shared<Router>(RouterSettings{port});
        router->add(RouteGroup::Read, "GET", "/version", answer_version);
        router->add(RouteGroup::Write, "POST", "/held", held.held_route());
        router->add(RouteGroup::Write, "POST", "/dropped", held.droppable_route());
        // Fails as it is called, before it could wait: the exception leaves the connection's handling.
        router->add(RouteGroup::Write, "POST", "/throws",
                    [](HttpRequest) -> asio::awaitable<HttpResponse> { throw std::runtime_error("handler failed"); });
        return router;
    };
}

std::string post_request(std::uint16_t port, std::string_view target) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", target, port);
}

// The one timer looks at every watched connection while its request is handled: of three callers
// whose write requests wait, the one who leaves takes its request with it, and the others keep
// theirs, answered on their connections together with the request each had pipelined behind it.
// With none watched the timer rests; a caller who leaves later is noticed all the same.
TEST(CallerLeaving, EveryWatchedCallerIsLookedAtOnTheOneTimer) {
    HeldRequests held;
    TestServer server(leaving_routes(held));
    const auto port = server.port();
    const auto rests_before = end_watch_rests();
    const std::vector<std::string> targets = {"/held?n=1", "/held?n=2", "/held?n=3"};
    std::vector<std::optional<RawConnection>> callers(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        callers[i].emplace(port);
        ASSERT_TRUE(callers[i]->connected());
        callers[i]->send(post_request(port, targets[i]) +
                         fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
        ASSERT_TRUE(held.reaches(targets[i], HeldRequests::End::Waiting));
    }
    callers[1].reset();
    EXPECT_TRUE(held.reaches(targets[1], HeldRequests::End::Abandoned));
    for (const std::size_t i : {0, 2}) {
        SCOPED_TRACE(targets[i]);
        EXPECT_TRUE(held.reaches(targets[i], HeldRequests::End::Waiting, 0ms));
        held.let_go(targets[i]);
        EXPECT_TRUE(held.reaches(targets[i], HeldRequests::End::Answered));
        ASSERT_TRUE(callers[i]->closed_within(10s));
        const auto& received = callers[i]->received();
        const auto second = received.find("HTTP/1.1 200 OK\r\n", 1);
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n") && second != std::string::npos) << received;
        EXPECT_NE(received.find(R"("data":{"version":"held"})"), std::string::npos) << received;
        EXPECT_NE(received.find(R"("data":{"version":"v"})", second), std::string::npos) << received;
    }

    // At rest once a look (each 100 ms) has found nothing to watch; only then does the next watch
    // have to set it going again.
    ASSERT_TRUE(talv::test::wait_until([&] { return end_watch_rests() > rests_before; }, 10s));
    std::optional<RawConnection> later(port);
    later->send(post_request(port, "/held?n=4"));
    ASSERT_TRUE(held.reaches("/held?n=4", HeldRequests::End::Waiting));
    later.reset();
    EXPECT_TRUE(held.reaches("/held?n=4", HeldRequests::End::Abandoned));
}

// A caller whose write request waits sends more than one request may hold, then leaves: the watch
// keeps no bytes past that bound, and its end hides behind them, so the connection ends there as
// for a caller who left and the request is never carried out. Below the bound (a pipelined
// request) the close is seen as ever.
TEST(CallerLeaving, ACallerThatLeavesAfterPipelinedBytesTakesItsRequestWithIt) {
    struct Case {
        const char* name;
        std::size_t pipelined;
    };
    const Case cases[] = {
        {"a pipelined request's worth", 4096},
        {"past the watch's bound", kMaxHeaderBytes + kMaxBodyBytes + 1024 * 1024},
    };
    HeldRequests held;
    TestServer server(leaving_routes(held));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = fmt::format("/held?n={}", ++n);
        std::optional<RawConnection> caller(server.port());
        caller->send(post_request(server.port(), target));
        ASSERT_TRUE(held.reaches(target, HeldRequests::End::Waiting));
        caller->send_within(std::string(c.pipelined, 'x'), 20s);
        caller.reset();
        EXPECT_TRUE(held.reaches(target, HeldRequests::End::Abandoned));
    }
}

// However a request's handling ends, by an exception out of it or by its coroutine destroyed while
// it waited, its watch ends with it: the connection closes unanswered, and the timer, which looks
// on at the next caller who leaves, never looks at it again.
TEST(CallerLeaving, AWatchEndsWithItsHandlingHoweverThatEnds) {
    struct Case {
        const char* name;
        const char* target;
    };
    const Case cases[] = {
        {"an exception", "/throws"},
        {"its coroutine destroyed", "/dropped"},
    };
    HeldRequests held;
    TestServer server(leaving_routes(held));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection gone(server.port());
        gone.send(post_request(server.port(), c.target));
        if (std::string_view(c.target) == "/dropped") {
            ASSERT_TRUE(held.drop_parked(1));
        }
        ASSERT_TRUE(gone.closed_within(10s));
        EXPECT_EQ(gone.received(), "");

        const auto target = fmt::format("/held?n={}", ++n);
        std::optional<RawConnection> next(server.port());
        next->send(post_request(server.port(), target));
        ASSERT_TRUE(held.reaches(target, HeldRequests::End::Waiting));
        next.reset();
        EXPECT_TRUE(held.reaches(target, HeldRequests::End::Abandoned));
    }
}

}  // namespace
}  // namespace talv::api_server

namespace talv::api_server {
namespace {

std::string held_post(std::uint16_t port, std::string_view target, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       target, port, body.size(), body);
}

constexpr std::string_view kBusy =
    R"({"code":503,"success":false,"message":"等待处理的请求过多，请稍后重试","errorCode":"PARAM_INVALID"})";

// A request whose bytes do not fit beside those of the requests already waiting is answered 503
// and its connection closed, whatever grew past the room (its head, its body of known length, its
// chunked body), while small requests go on and a waiting one keeps its room until it is answered.
TEST(RequestRoom, ARequestPastTheRoomIsAnswered503AndTheOthersGoOn) {
    constexpr std::size_t kKiB = 1024;
    HeldRequests held;
    const auto load = make_server_load(ServerBounds{3 * 1024 * kKiB, 256 * kKiB, 64});
    TestServer server(leaving_routes(held), 2, {}, nullptr, load);
    const auto port = server.port();
    RawConnection waiting(port);
    waiting.send(held_post(port, "/held?n=waiting", std::string(2560 * kKiB, 'w')));
    ASSERT_TRUE(held.reaches("/held?n=waiting", HeldRequests::End::Waiting));

    std::string chunked = fmt::format("POST /held?n=chunked HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n", port);
    for (int i = 0; i < 8; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 128 * kKiB, std::string(128 * kKiB, 'c'));
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"a body of known length", held_post(port, "/held?n=known", std::string(1024 * kKiB, 'k'))},
        {"a chunked body", chunked},
        {"a head", fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Filler: {}\r\n\r\n", port, std::string(900 * kKiB, 'h'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection refused(port);
        refused.send_within(c.request, 10s);
        refused.finish();
        ASSERT_TRUE(refused.closed_within(10s));
        const auto& received = refused.received();
        EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << "[" << received.substr(0, 300) << "] " << received.size();
        EXPECT_NE(received.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << received;
        EXPECT_TRUE(received.ends_with(kBusy)) << received;
        // A small request is served all the same.
        EXPECT_EQ(TestClient(port).send("GET", "/version").result_int(), 200);
    }
    EXPECT_FALSE(held.reaches("/held?n=known", HeldRequests::End::Waiting, 0ms));

    // Answered, the waiting request gives its room back, and a request of that size fits again.
    held.let_go("/held?n=waiting");
    ASSERT_TRUE(waiting.closed_within(10s));
    EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 200 OK\r\n")) << waiting.received();
    ASSERT_TRUE(talv::test::wait_until([&] { return request_bytes_in_use(*load) == 0; }, 10s));
    RawConnection again(port);
    again.send(held_post(port, "/held?n=again", std::string(2560 * kKiB, 'a')));
    ASSERT_TRUE(held.reaches("/held?n=again", HeldRequests::End::Waiting));
    held.let_go("/held?n=again");
    EXPECT_TRUE(held.reaches("/held?n=again", HeldRequests::End::Answered));
}

// What a caller sends behind its waiting request takes room too: past it the caller is treated as
// one that left, and its request is not carried out; the room comes back whole.
TEST(RequestRoom, BytesSentBehindAWaitingRequestPastTheRoomEndItsRequest) {
    HeldRequests held;
    const auto load = make_server_load(ServerBounds{2 * 1024 * 1024, 0, 64});
    TestServer server(leaving_routes(held), 2, {}, nullptr, load);
    RawConnection fitting(server.port());
    fitting.send(post_request(server.port(), "/held?n=fits") +
                 fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Filler: {}\r\nConnection: close\r\n\r\n",
                             server.port(), std::string(512 * 1024, 'x')));
    ASSERT_TRUE(held.reaches("/held?n=fits", HeldRequests::End::Waiting));
    RawConnection past(server.port());
    past.send(post_request(server.port(), "/held?n=past"));
    ASSERT_TRUE(held.reaches("/held?n=past", HeldRequests::End::Waiting));
    past.send_within(std::string(3 * 1024 * 1024, 'y'), 10s);
    EXPECT_TRUE(held.reaches("/held?n=past", HeldRequests::End::Abandoned));
    EXPECT_TRUE(past.closed_within(10s));
    EXPECT_EQ(past.received(), "");
    EXPECT_TRUE(held.reaches("/held?n=fits", HeldRequests::End::Waiting, 0ms));
    held.let_go("/held?n=fits");
    EXPECT_TRUE(held.reaches("/held?n=fits", HeldRequests::End::Answered));
    // The request behind it is answered next.
    ASSERT_TRUE(fitting.closed_within(10s));
    EXPECT_NE(fitting.received().find(R"("data":{"version":"v"})"), std::string::npos) << fitting.received().substr(0, 500);
    EXPECT_TRUE(talv::test::wait_until([&] { return request_bytes_in_use(*load) == 0; }, 10s));
}

// A head must be in within its own limit from its first byte, however steadily it arrives; the
// wait for a head's first byte is not part of it.
TEST(ConnectionLimits, AHeadMustBeInWithinItsLimitFromItsFirstByte) {
    ConnectionLimits limits;
    limits.request_stall = 3s;
    limits.keep_alive_idle = 6s;
    limits.head = 600ms;
    TestServer server(routes(), 2, limits);
    const auto port = server.port();

    RawConnection trickle(port);
    const auto request = version_request(port);
    const auto started = Clock::now();
    for (std::size_t i = 0; i < request.size() - 2 && trickle.open_now(); ++i) {
        trickle.send(request.substr(i, 1));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(trickle.closed_within(10s));
    EXPECT_GE(Clock::now() - started, limits.head);
    EXPECT_LT(Clock::now() - started, limits.request_stall);
    EXPECT_EQ(trickle.received(), "");

    // Idle past the head limit, then a whole request: answered.
    RawConnection idle(port);
    idle.send(version_request(port));
    ASSERT_TRUE(idle.received_within(R"("data":{"version":"v"})", 10s));
    // Idle for longer than a head may take.
    std::this_thread::sleep_for(limits.head * 2);
    EXPECT_TRUE(idle.open_now());
    idle.send(fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
    ASSERT_TRUE(idle.closed_within(10s));
    const auto& received = idle.received();
    EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << received;
}

// With every slot taken, a new connection closes the one that has waited longest for its next
// request and is served; connections whose request is being handled stay. When every connection
// is busy, the next waits until one is free again.
TEST(ConnectionSlots, TheLongestWaitingConnectionMakesRoomAndBusyOnesStay) {
    HeldRequests held;
    const auto load = make_server_load(ServerBounds{kLargeRequestRoom, kSmallRequestRoom, 4});
    TestServer server(leaving_routes(held), 2, {}, nullptr, load);
    const auto port = server.port();
    RawConnection silent(port);
    ASSERT_TRUE(silent.connected());
    RawConnection answered(port);
    answered.send(version_request(port));
    RawConnection busy(port);
    busy.send(post_request(port, "/held?n=busy"));
    ASSERT_TRUE(held.reaches("/held?n=busy", HeldRequests::End::Waiting));
    ASSERT_TRUE(answered.received_within(R"("data":{"version":"v"})", 10s));
    ASSERT_TRUE(answered.received().starts_with("HTTP/1.1 200 OK\r\n"));
    RawConnection later(port);
    ASSERT_TRUE(later.connected());

    // Two more: the silent one goes first, then the one idle since its answer.
    TestClient first(port);
    EXPECT_EQ(first.send("GET", "/version").result_int(), 200);
    EXPECT_TRUE(silent.closed_within(5s));
    EXPECT_TRUE(answered.open_now());
    TestClient second(port);
    EXPECT_EQ(second.send("GET", "/version").result_int(), 200);
    EXPECT_TRUE(answered.closed_within(5s));
    EXPECT_TRUE(held.reaches("/held?n=busy", HeldRequests::End::Waiting, 0ms));
    EXPECT_TRUE(busy.open_now());

    // All four busy: the next connection waits for a slot.
    std::vector<std::unique_ptr<RawConnection>> others;
    for (int i = 0; i < 3; ++i) {
        const auto target = fmt::format("/held?n=other{}", i);
        others.push_back(std::make_unique<RawConnection>(port));
        others.back()->send(post_request(port, target));
        ASSERT_TRUE(held.reaches(target, HeldRequests::End::Waiting));
    }
    RawConnection waiting(port);
    waiting.send(fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
    // Time for a wrong answer to come; nothing can be seen of a connection that waits to be taken.
    EXPECT_FALSE(waiting.closed_within(500ms));
    EXPECT_EQ(waiting.received(), "");
    held.let_go("/held?n=busy");
    ASSERT_TRUE(waiting.closed_within(10s));
    EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 200 OK\r\n")) << waiting.received();
    EXPECT_TRUE(busy.received().empty() || busy.received().starts_with("HTTP/1.1 200 OK\r\n"));
    for (int i = 0; i < 3; ++i) held.let_go(fmt::format("/held?n=other{}", i));
}

}  // namespace
}  // namespace talv::api_server
