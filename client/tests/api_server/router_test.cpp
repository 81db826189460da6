#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_server/extract.hpp"
#include "api_server/response.hpp"
#include "api_server/server.hpp"
#include "async/runtime.hpp"
#include "test_server.hpp"
#include "testing/wait.hpp"

namespace talv::api_server {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::TestServer;

asio::awaitable<HttpResponse> answer_ok(HttpRequest) { co_return envelope_response(api_success(VersionData{"x"})); }

// Set on a server thread and polled from the test thread, so it has to be atomic. It outlives a
// single request, so whoever checks it must clear it first.
std::atomic<bool> g_slow_cancelled{false};

// Waits far longer than the router's 300 ms limits, so a test only sees "late" if the time limit
// failed to act.
asio::awaitable<HttpResponse> answer_slowly(HttpRequest) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    // as_tuple delivers the cancellation as an error code. With plain use_awaitable it would be
    // thrown here and the flag below would not be set.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) g_slow_cancelled = true;
    co_return envelope_response(api_success(VersionData{"late"}));
}

// Answers with the length of the data field instead of the data, which proves that a large body
// arrived whole while the answer stays short: 5 MiB of input comes back as "5242880".
asio::awaitable<HttpResponse> answer_body_size(HttpRequest request) {
    auto body = extract_json<SignRequest>(request);
    // A body that is too large or lacks the JSON content type surfaces as this extraction error,
    // so the 413 and 415 tests depend on the handler passing it on.
    if (!body) co_return api_error_response(body.error());
    co_return envelope_response(api_success(SignatureData{std::to_string(body->data.size())}));
}

asio::awaitable<HttpResponse> answer_with_body(HttpRequest request) {
    auto body = extract_json<SignRequest>(request);
    if (!body) co_return api_error_response(body.error());
    co_return envelope_response(api_success(SignatureData{std::move(body->data)}));
}

// Whether the handler runs on its connection's strand before and after each kind of wait.
asio::awaitable<bool> on_connection_strand() {
    const auto executor = co_await asio::this_coro::executor;
    // target() yields null when the executor wraps another type, so a handler started directly on
    // the io_context counts as off the strand instead of crashing the check.
    const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    co_return strand != nullptr && strand->running_in_this_thread();
}

// Checks the strand at three points: on entry, after a timer and after blocking work. The result
// travels in the version field, because an assertion on a server thread would be harder to tie to
// the request.
asio::awaitable<HttpResponse> answer_after_waits(HttpRequest) {
    bool on_strand = co_await on_connection_strand();
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    // The && keeps an earlier failure: once on_strand is false, the later checks are skipped and
    // the answer stays "elsewhere".
    on_strand = on_strand && co_await on_connection_strand();
    co_await async::run_blocking([] { std::this_thread::sleep_for(5ms); });
    on_strand = on_strand && co_await on_connection_strand();
    co_return envelope_response(api_success(VersionData{on_strand ? "strand" : "elsewhere"}));
}

asio::awaitable<HttpResponse> answer_by_throwing(HttpRequest) {
    // A co_await makes this function a coroutine. Without one, the exception would leave the plain
    // call that creates the awaitable, not the awaiting of it, and a different path would be
    // tested.
    co_await on_connection_strand();
    throw std::runtime_error("handler fault");
}

// Takes the port because the router compares it with the Host header, and it is known only once
// the server has bound. Both time limits are cut to 300 ms to keep the timeout test short, and
// /slow is registered in both route groups so that GET and POST each run into a limit.
std::shared_ptr<Router> fake_router(std::uint16_t port) {
    auto router = std::make_shared<Router>(RouterSettings{port, 300ms, 300ms});
    router->add(RouteGroup::Write, "POST", "/soft/sign", answer_body_size);
    router->add(RouteGroup::Write, "POST", "/echo", answer_with_body);
    router->add(RouteGroup::Read, "GET", "/version", answer_ok);
    router->add(RouteGroup::Read, "GET", "/slow", answer_slowly);
    router->add(RouteGroup::Write, "POST", "/slow", answer_slowly);
    router->add(RouteGroup::Read, "GET", "/waits", answer_after_waits);
    router->add(RouteGroup::Read, "GET", "/throws", answer_by_throwing);
    return router;
}

class RouterTest : public ::testing::Test {
protected:
    // Must be declared before the client: members are built in order and the client needs the
    // bound port. Destruction runs in reverse, so the client's socket closes before the server
    // stops.
    TestServer server{fake_router};
    TestClient client{server.port()};
};

// A known path with the wrong method gives 405 and lists what the path accepts, with HEAD added
// wherever GET exists: /slow has GET and POST, so PATCH is told "GET,HEAD,POST". Paths match
// exactly, so a trailing slash or a capital letter gives 404.
TEST_F(RouterTest, FallbacksAnswerEnvelopesWithAllow) {
    struct Case {
        std::string_view method, target;
        unsigned status;
        std::string_view body, allow;
    };
    const Case cases[] = {
        {"GET", "/soft/sign", 405,
         R"({"code":405,"success":false,"message":"请求方法不被该端点支持","errorCode":"PARAM_INVALID"})", "POST"},
        {"PUT", "/version", 405,
         R"({"code":405,"success":false,"message":"请求方法不被该端点支持","errorCode":"PARAM_INVALID"})", "GET,HEAD"},
        {"PATCH", "/slow", 405,
         R"({"code":405,"success":false,"message":"请求方法不被该端点支持","errorCode":"PARAM_INVALID"})",
         "GET,HEAD,POST"},
        {"POST", "/soft/other", 404,
         R"({"code":404,"success":false,"message":"请求的路径不存在","errorCode":"PARAM_INVALID"})", ""},
        {"GET", "/version/", 404,
         R"({"code":404,"success":false,"message":"请求的路径不存在","errorCode":"PARAM_INVALID"})", ""},
        {"GET", "/Version", 404,
         R"({"code":404,"success":false,"message":"请求的路径不存在","errorCode":"PARAM_INVALID"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = client.send(c.method, c.target);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.body);
        // Beast returns an empty string for a field that is not there, so the 404 cases with an
        // empty allow value pass when no Allow header is sent.
        EXPECT_EQ(response["Allow"], c.allow);
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
        EXPECT_EQ(response["Content-Type"], "application/json");
    }
}

// The unregistered path /not/here gets the same 200 as the real ones, so a preflight must not
// depend on the route lookup.
TEST_F(RouterTest, PreflightOnAnyPath) {
    for (std::string_view target : {"/soft/sign", "/version", "/not/here"}) {
        SCOPED_TRACE(target);
        const auto response = client.send("OPTIONS", target);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), "");
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
        EXPECT_EQ(response["Access-Control-Allow-Methods"], "GET,OPTIONS,POST,PUT,DELETE,PATCH,HEAD");
        EXPECT_EQ(response["Access-Control-Allow-Headers"],
                  "accept,accept-language,connection,content-language,content-type,content-length,host,"
                  "access-control-allow-headers,access-control-allow-methods,access-control-allow-origin,"
                  "access-control-expose-headers,access-control-max-age,referer,etag,date");
        EXPECT_EQ(response["Access-Control-Max-Age"], "600");
        // count() tells a missing header from one with an empty value, which operator[] cannot do.
        EXPECT_EQ(response.count("Access-Control-Allow-Credentials"), 0u);
    }
}

TEST_F(RouterTest, HeadRunsGetWithoutBody) {
    const auto get = client.send("GET", "/version");
    const auto head = client.send("HEAD", "/version");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head.body(), "");
    // HEAD has to announce the length that the GET body would have, although no body bytes follow.
    EXPECT_EQ(head[boost::beast::http::field::content_length], std::to_string(get.body().size()));
    // The connection is still usable after a HEAD answer.
    EXPECT_EQ(client.send("GET", "/version").body(), get.body());
}

// Writes one Host line for each entry in hosts, so a request can carry none, one or several, which
// the typed client cannot send. Text in extra_headers must bring its own line endings, because the
// last CRLF added here is the blank line that closes the header block.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& hosts,
                        std::string_view extra_headers = {}) {
    auto request = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& host : hosts) request += fmt::format("Host: {}\r\n", host);
    return request + std::string(extra_headers) + "\r\n";
}

// A request is accepted only with exactly one Host that names loopback or localhost, in any letter
// case, together with the bound port. In absolute form the authority in the target must pass as
// well, so a good Host does not make up for a foreign target, nor the other way round. The "longer
// port" case appends a digit, which a mere prefix comparison would accept.
TEST_F(RouterTest, HostMustNameTheBoundPort) {
    const auto port = std::to_string(server.port());
    const auto self = "127.0.0.1:" + port;
    const auto rebind = "rebind.attacker.example:" + port;
    struct Case {
        std::string what, target;
        std::vector<std::string> hosts;
        unsigned status;
    };
    const Case cases[] = {
        {"loopback", "/version", {self}, 200},
        {"localhost", "/version", {"localhost:" + port}, 200},
        {"letter case", "/version", {"LocalHost:" + port}, 200},
        {"foreign name", "/version", {"evil.example:" + port}, 403},
        {"no port", "/version", {"127.0.0.1"}, 403},
        {"other port", "/version", {"localhost:1"}, 403},
        {"longer port", "/version", {self + "0"}, 403},
        {"empty", "/version", {""}, 403},
        {"none", "/version", {}, 403},
        {"a foreign second Host", "/version", {self, rebind}, 403},
        {"a foreign first Host", "/version", {rebind, self}, 403},
        {"the same Host twice", "/version", {self, self}, 403},
        {"absolute form", "http://" + self + "/version", {self}, 200},
        {"absolute form, scheme in capitals", "HTTP://localhost:" + port + "/version", {self}, 200},
        {"absolute form, unknown path", "http://" + self + "/version/", {self}, 404},
        {"absolute form, foreign authority", "http://" + rebind + "/version", {self}, 403},
        {"absolute form, foreign Host", "http://" + self + "/version", {rebind}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases do not share a connection, but the two methods within a case do. The OPTIONS
        // request therefore also shows that a 403 to the GET leaves the connection open.
        TestClient fresh(server.port());
        for (std::string_view method : {"GET", "OPTIONS"}) {
            const auto response = fresh.send_raw(raw_request(method, c.target, c.hosts));
            // The condition groups as (OPTIONS and not 403) ? 200 : status. A preflight to the
            // unknown path expects 200 where GET expects 404, while a refused host stays 403 for
            // both methods.
            EXPECT_EQ(response.result_int(), method == "OPTIONS" && c.status != 403 ? 200 : c.status);
            if (c.status == 403) {
                EXPECT_EQ(response.body(),
                          R"({"code":403,"success":false,"message":"请求来源不被允许","errorCode":"PARAM_INVALID"})");
            }
        }
    }
}

TEST_F(RouterTest, RequestLineAndHeadersUpToTheLimitAreRead) {
    // Just inside the limit the route answers, however the bytes are shared out; the connection
    // stays open.
    const std::string self = fmt::format("127.0.0.1:{}", server.port());
    // The 1024 bytes left free make room for the rest of the request line and the other headers.
    // The two halves below add up to kMaxHeaderBytes - 2048, so splitting the padding between line
    // and header also stays inside.
    const std::string pad(kMaxHeaderBytes - 1024, 'q');
    const std::string half(kMaxHeaderBytes / 2 - 1024, 'q');
    const std::string inside[] = {
        raw_request("GET", "/version?pad=" + pad, {self}),
        raw_request("GET", "/version", {self}, fmt::format("X-Pad: {}\r\n", pad)),
        raw_request("GET", "/version?pad=" + half, {self}, fmt::format("X-Pad: {}\r\n", half)),
    };
    for (const auto& request : inside) EXPECT_EQ(client.send_raw(request).result_int(), 200);
    EXPECT_EQ(client.send("GET", "/version").result_int(), 200);

    // Beyond it, in the line or in the headers: the 431 envelope with the cross-origin headers, then
    // the connection ends.
    const std::string beyond(2 * 1024 * 1024, 'q');
    // The first request exceeds the limit within its request line. The second carries two headers
    // that would each fit alone but together hold 2 * kMaxHeaderBytes - 2048 bytes of padding, so
    // the limit has to count the headers as a whole.
    const std::string requests[] = {
        raw_request("GET", "/version?pad=" + beyond, {self}),
        raw_request("GET", "/version", {self}, fmt::format("X-Pad: {}\r\nX-More: {}\r\n", pad, pad)),
    };
    for (const auto& request : requests) {
        TestClient fresh(server.port());
        const auto response = fresh.send_raw(request);
        EXPECT_EQ(response.result_int(), 431);
        EXPECT_EQ(response.body(),
                  R"({"code":431,"success":false,"message":"请求行和请求头过长","errorCode":"PARAM_INVALID"})");
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
        EXPECT_EQ(response["Content-Type"], "application/json");
        EXPECT_FALSE(response.keep_alive());
    }
}

TEST_F(RouterTest, TimeLimitAnswers504Promptly) {
    for (std::string_view method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // Cleared before the request goes out; otherwise the POST round could pass on the
        // cancellation left by the GET round.
        g_slow_cancelled = false;
        const auto started = std::chrono::steady_clock::now();
        const auto response = client.send(method, "/slow");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(response.result_int(), kTimeLimitStatus);
        EXPECT_EQ(response.body(), "");
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
        // The bound lies well above the 300 ms limit, to tolerate a loaded machine, and well below
        // the handler's 60 s timer, so waiting for the handler would fail it.
        EXPECT_LT(elapsed, 5s);
        // The abandoned handler is woken by the cancellation rather than left waiting.
        EXPECT_TRUE(talv::test::wait_until([] { return g_slow_cancelled.load(); }, 10s));
    }
    // Runs on the connection that has just carried two 504 answers, so a time limit must not end
    // or corrupt it.
    EXPECT_EQ(client.send("GET", "/version").result_int(), 200);
}

TEST_F(RouterTest, HandlersRunOnTheirConnectionStrandAcrossWaits) {
    // Twice on one connection, so the second request also starts on the strand the first left.
    for (int i = 0; i < 2; ++i) {
        const auto response = client.send("GET", "/waits");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_NE(response.body().find("\"strand\""), std::string::npos) << response.body();
    }
    // An exception from a handler must become a 500 envelope and stay confined to its request: the
    // same connection answers /version right after.
    const auto failed = client.send("GET", "/throws");
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_NE(failed.body().find("请求处理异常"), std::string::npos) << failed.body();
    EXPECT_EQ(client.send("GET", "/version").result_int(), 200);
}

TEST_F(RouterTest, LargeBodiesAreReadAndTheCapAnswers413) {
    // 5 * 1024 * 1024 is 5242880, the number expected back as the signature.
    const std::string payload(5 * 1024 * 1024, 'A');
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    auto response = client.send("POST", "/soft/sign", R"({"name":"n","fmt":"f","data":")" + payload + "\"}", json);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"code":200,"success":true,"message":"操作成功","data":{"signature":"5242880"}})");

    // Exactly at the cap is still read; one byte more is refused through the extractor.
    const auto wrap = [](std::size_t size) { return R"({"name":"n","fmt":"f","data":")" + std::string(size - 32, 'B') + "\"}"; };
    // Guards the 32 above: if the JSON text is edited without adjusting it, the two cap checks
    // would no longer sit exactly on the boundary.
    ASSERT_EQ(wrap(100).size(), 100u);
    {
        TestClient fresh(server.port());
        EXPECT_EQ(fresh.send("POST", "/soft/sign", wrap(kMaxBodyBytes), json).result_int(), 200);
    }
    // A new connection keeps this request apart from the accepted one, and the 413 is expected to
    // end it.
    TestClient fresh(server.port());
    response = fresh.send("POST", "/soft/sign", wrap(kMaxBodyBytes + 1), json);
    EXPECT_EQ(response.result_int(), 413);
    EXPECT_EQ(response.body(),
              R"({"code":413,"success":false,"message":"请求参数解析失败: request body exceeds the limit of 67108864 bytes",)"
              R"("errorCode":"PARAM_INVALID"})");
    EXPECT_FALSE(response.keep_alive());
}

// An answer larger than the socket takes at once goes out whole, and the connection serves on.
TEST_F(RouterTest, AnswerLargerThanTheSocketBufferIsWrittenWhole) {
    // 16 MiB is large enough that the server needs many partial writes, and the whole body is
    // compared, so a lost or repeated piece would show.
    const std::string payload(16 * 1024 * 1024, 'C');
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    const auto response = client.send("POST", "/echo", R"({"name":"n","fmt":"f","data":")" + payload + "\"}", json);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"code":200,"success":true,"message":"操作成功","data":{"signature":")" + payload + "\"}}");
    EXPECT_EQ(client.send("GET", "/version").result_int(), 200);
}

// A chunked request declares no total length, so the cap can only take effect while the chunks are
// being counted.
TEST_F(RouterTest, ChunkedBodyBeyondTheCapIsRefused) {
    std::string chunked = fmt::format(
        "POST /soft/sign HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        server.port());
    const std::string chunk(1024 * 1024, 'C');
    // The loop runs 65 times, giving 65 MiB against a cap of 64 MiB, so the last chunk is the one
    // that crosses it. Chunk sizes are written in hexadecimal: 1048576 becomes 100000.
    for (int i = 0; i <= 64; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    chunked += "0\r\n\r\n";
    EXPECT_EQ(client.send_raw(chunked).result_int(), 413);
}

// The parser cannot tell where a next request would begin after such input, so the answer must
// also announce the end of the connection.
TEST_F(RouterTest, MalformedRequestIs400) {
    const auto response = client.send_raw("GARBAGE\r\n\r\n");
    EXPECT_EQ(response.result_int(), 400);
    EXPECT_FALSE(response.keep_alive());
}

TEST_F(RouterTest, BodyWithoutJsonContentTypeIs415) {
    // The body is a complete record and only the header is absent, so the 415 can come from
    // nothing but the content type check.
    const auto response = client.send("POST", "/soft/sign", R"({"name":"n","fmt":"f","data":""})");
    EXPECT_EQ(response.result_int(), 415);
    EXPECT_TRUE(response.body().starts_with(R"({"code":415,"success":false,"message":"请求参数解析失败: )"));
}

}  // namespace
}  // namespace talv::api_server
