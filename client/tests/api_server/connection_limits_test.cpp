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
