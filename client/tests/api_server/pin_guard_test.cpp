/*
 * Runs the PIN guards as real coroutines while the test thread plays the user at the PIN window. A
 * typical test spawns a guard on the runner, takes the request it raises from the responder, tries
 * the request's verifier or answers it, then waits on the guard's future and looks at what the pin
 * cache or the link state kept. The link and pin state are built anew for each fixture test, but
 * the request channel belongs to the process, so a test has to take the requests it causes before
 * it ends. The last two tests check error texts and the cache key without a window.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api_server/extract.hpp"
#include "api_server/pin_guard.hpp"
#include "api_server/response.hpp"
#include "api_server/ukey_pin.hpp"
#include "cipher/pin_seal.hpp"
#include "../support/fake_sidecar.hpp"
#include "pin_responder.hpp"
#include "services/ws_client/request.hpp"
#include "state/pin_cache.hpp"
#include "state/pin_state.hpp"
#include "test_server.hpp"
#include "testing/wait.hpp"

namespace talv::api_server {
namespace {

using namespace std::chrono_literals;
using services::ws_client::DeviceKey;
using services::ws_client::WsResponse;
using state::PinScope;
using talv::test::FakeSidecar;
using testing::PinResponder;
using Outcome = tl::expected<void, PinGuardError>;

// Drives guards on its own threads, so that they go on while the test thread blocks in
// responder.next() or in a future's get().
class Runner {
public:
    // The work guard exists before the threads start: run() returns at once on a context without
    // work, and coroutines spawned later would then find no thread to run them.
    Runner() : m_work(asio::make_work_guard(m_context)) {
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_context.run(); });
    }
    // stop() makes run() return even when a coroutine is still suspended, so the joins cannot hang
    // on a guard nobody answered. The threads must be joined here, since destroying a joinable
    // std::thread ends the process.
    ~Runner() {
        m_work.reset();
        m_context.stop();
        for (auto& thread : m_threads) thread.join();
    }
    // Each coroutine gets a strand of its own: its steps never overlap one another, while two
    // spawned guards can run in parallel on the two threads. An exception that leaves the
    // coroutine is rethrown by the future's get().
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> work) {
        return asio::co_spawn(asio::make_strand(m_context), std::move(work), asio::use_future);
    }
    // For verify_ukey_pin, which the tests call as a plain function rather than spawn as a
    // coroutine.
    asio::any_io_executor executor() { return m_context.get_executor(); }

private:
    // Declared first because the work guard and the threads both use it; members are built in this
    // order and destroyed in reverse.
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

// A success gives the empty text, so comparing it with an expected refusal fails as an ordinary
// mismatch instead of reading the error of an outcome that has none.
std::string message_of(const Outcome& outcome) { return outcome ? "" : outcome.error().message; }

class GuardTest : public ::testing::Test {
protected:
    GuardTest() : responder(PinResponder::instance()) {}
    // A request left in the queue would be handed to the next test as if it were its own. The
    // check is in the destructor body, so it runs while the members still exist.
    ~GuardTest() override { EXPECT_EQ(responder.waiting(), 0u); }

    // Looks in the scope of local programs alone: a PIN kept for a web origin comes back as
    // nothing here, which EachOriginIsAskedForItsOwnPin relies on. The text is copied because the
    // view must not outlive the local `pin`.
    std::optional<std::string> cached(const std::string& name, const std::string& alg) {
        auto pin = pins->cache.pin(PinScope::local_programs(), name, alg);
        if (!pin) return std::nullopt;
        return std::string(pin->view());
    }

    // Shared by all tests of the process, unlike the members below.
    PinResponder& responder;
    Runner runner;
    // Remembers which USB keys were verified for which scope, and takes the device list that tells
    // a guard its key is gone.
    std::shared_ptr<services::ws_client::LinkState> link = services::ws_client::new_link_state();
    std::shared_ptr<state::PinState> pins = state::new_pin_state();
};

TEST_F(GuardTest, ConcurrentRequestsShareOnePromptAndTheTrimmedPinIsCached) {
    // Sealing under a known PIN gives the request's verifier something to test against: \"1234\"
    // opens the key and \"4321\" does not.
    const auto sealed = cipher::seal_private_key("private key text", "1234");
    ASSERT_TRUE(sealed);
    std::vector<std::future<Outcome>> guards;
    // Same name, algorithm and scope three times, so the PIN typed for whichever guard asks first
    // has to serve the other two.
    for (int i = 0; i < 3; ++i)
        guards.push_back(runner.spawn(ensure_pin(*pins, "demo", "sm2", *sealed, PinScope::local_programs())));

    auto request = responder.next();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<utils::pin_kind::Verify>(request->kind));
    EXPECT_FALSE(responder.next(200ms));  // the others wait behind the prompt lock

    // The window keeps asking until the verifier accepts.
    EXPECT_EQ(request->verifier("4321").error(), "PIN 码错误或私钥已损坏");
    // Blanks are trimmed before the check, so a PIN of nothing but blanks counts as empty and not
    // as wrong.
    EXPECT_EQ(request->verifier(" \t ").error(), "PIN 码不能为空");
    // U+3000, the ideographic space, is trimmed along with ASCII blanks and the line break,
    // leaving \"1234\".
    EXPECT_TRUE(request->verifier("\u3000 1234 \n"));
    // The reply carries the text as typed, blanks included, so the trimmed value found in the
    // cache below shows that the guard does its own trimming.
    PinResponder::answer(*request, "\u3000 1234 \n");
    // One answer settles all three: the waiting guards must find the cached PIN once they get the
    // lock, or they would raise requests that nobody answers and get() would block.
    for (auto& guard : guards) EXPECT_TRUE(guard.get());
    EXPECT_EQ(cached("demo", "sm2"), "1234");
    // The algorithm is part of the cache key, so the same name under another algorithm is still
    // unknown.
    EXPECT_FALSE(cached("demo", "rsa"));

    // A cache hit asks nobody.
    EXPECT_TRUE(runner.spawn(ensure_pin(*pins, "demo", "sm2", *sealed, PinScope::local_programs())).get());
    EXPECT_FALSE(responder.next(50ms));
}

TEST_F(GuardTest, NewIdentityGetsTheSetPinWindow) {
    // A missing sealed key and an empty one must both count as an identity that has no PIN yet.
    for (const std::optional<std::string>& sealed : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto guard = runner.spawn(ensure_pin(*pins, "新身份", "rsa", sealed, PinScope::local_programs()));
        auto request = responder.next();
        ASSERT_TRUE(request);
        const auto* set = std::get_if<utils::pin_kind::SetPin>(&request->kind);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->label, "新身份 (rsa)");
        // There is no key to try the PIN on, so the verifier takes any text that is not empty.
        EXPECT_TRUE(request->verifier("anything"));
        EXPECT_EQ(request->verifier("").error(), "PIN 码不能为空");
        PinResponder::answer(*request, "anything");
        EXPECT_TRUE(guard.get());
        // Both rounds use the same name and algorithm; without this the second would be a cache
        // hit and raise no request.
        pins->cache.forget_identity("新身份", "rsa");
    }
}

// Two ways to get no PIN, told apart by kind: an answer of nothing is a cancellation, while a
// request destroyed without an answer is an interruption.
TEST_F(GuardTest, CancelAndDropAreUnauthorized) {
    auto cancelled = runner.spawn(ensure_pin(*pins, "a", "sm2", std::nullopt, PinScope::local_programs()));
    auto request = responder.next();
    ASSERT_TRUE(request);
    PinResponder::answer(*request, std::nullopt);
    auto refusal = cancelled.get();
    EXPECT_EQ(message_of(refusal), "用户取消");
    EXPECT_EQ(refusal.error().kind, PinGuardErrorKind::Cancelled);
    // A cancellation leaves nothing behind, which is why the same identity can be asked for again
    // below.
    EXPECT_FALSE(cached("a", "sm2"));

    auto dropped = runner.spawn(ensure_pin(*pins, "a", "sm2", std::nullopt, PinScope::local_programs()));
    request = responder.next();  // asked again after the cancellation
    ASSERT_TRUE(request);
    // Destroys the request with its reply end unused, as when the window side goes away.
    request.reset();
    auto outcome = dropped.get();
    EXPECT_EQ(message_of(outcome), "PIN 验证中断");
    EXPECT_EQ(outcome.error().kind, PinGuardErrorKind::Interrupted);
}

// A route handler that waits for a PIN. Both parameters are taken by value and so live in the
// coroutine frame; the shared pointer keeps the pin state alive for as long as the guard is
// suspended.
asio::awaitable<HttpResponse> guarded(std::shared_ptr<state::PinState> pins, HttpRequest request) {
    auto query = extract_query<DeleteQuery>(request);
    auto guarding = ensure_pin(*pins, query->name, "sm2", std::nullopt, PinScope::local_programs());
    auto outcome = co_await std::move(guarding);
    // Whatever the guard's refusal, the client sees it as an unauthorized answer with the guard's
    // own message.
    if (!outcome) co_return api_error_response(ApiError::unauthorized(outcome.error().message));
    co_return envelope_response(api_success(SuccessData{}));
}

TEST_F(GuardTest, TimeLimitWithdrawsTheRequestAndReleasesTheLock) {
    testing::TestServer server([this](std::uint16_t port) {
        // With 300 ms to answer, a request that nobody attends to runs out quickly.
        auto router = std::make_shared<Router>(RouterSettings{port, 300ms, 300ms});
        router->add(RouteGroup::Write, "POST", "/guarded",
                    [pins = pins](HttpRequest request) { return guarded(pins, std::move(request)); });
        return router;
    });
    testing::TestClient client(server.port());
    const auto started = std::chrono::steady_clock::now();
    // Nobody takes the request from the responder during this call, so the time limit alone can
    // end it.
    EXPECT_EQ(client.send("POST", "/guarded?name=slow").result_int(), kTimeLimitStatus);
    // A loose bound that catches a handler held up by the open prompt without failing on a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto stale = responder.next();
    ASSERT_TRUE(stale);
    // Polled, because the guard may be torn down a little after the client has its time limit
    // answer.
    EXPECT_TRUE(talv::test::wait_until([&] { return stale->reply.is_closed(); }, 10s));

    // The next request gets its own window at once: the lock went with the abandoned guard.
    auto next = std::async(std::launch::async, [&] {
        // send() blocks until the response arrives, so it needs a thread and a client of its own
        // while the test thread answers the window.
        testing::TestClient other(server.port());
        return other.send("POST", "/guarded?name=quick").result_int();
    });
    auto fresh = responder.next(2s);
    ASSERT_TRUE(fresh);
    // This must come within the new request's own 300 ms, or it too would end with the time limit
    // status.
    PinResponder::answer(*fresh, "1");
    EXPECT_EQ(next.get(), 200u);
    // A PIN typed into the stale window goes nowhere.
    PinResponder::answer(*stale, "2");
    EXPECT_FALSE(cached("slow", "sm2"));
}

// A request that waits for the prompt lock behind one whose time limit runs out (the same page asking
// again, say) is asked for its own PIN once the first one's request is
// withdrawn, which comes before the lock passes: the window sees nobody waits for the old one.
TEST_F(GuardTest, RequestWaitingBehindATimedOutOneIsAskedItself) {
    testing::TestServer server([this](std::uint16_t port) {
        // The limits differ on purpose: the POST route must run out after 300 ms, while the GET
        // route has 10 s to outlast it and still be answered.
        auto router = std::make_shared<Router>(RouterSettings{port, 300ms, 10s});
        router->add(RouteGroup::Write, "POST", "/guarded",
                    [pins = pins](HttpRequest request) { return guarded(pins, std::move(request)); });
        router->add(RouteGroup::Read, "GET", "/guarded",
                    [pins = pins](HttpRequest request) { return guarded(pins, std::move(request)); });
        return router;
    });
    auto first = std::async(std::launch::async, [&] {
        testing::TestClient client(server.port());
        return client.send("POST", "/guarded?name=behind").result_int();
    });
    auto abandoned = responder.next();
    ASSERT_TRUE(abandoned);
    // Started only once the first window is open, so that this request is the one that has to wait
    // for the lock.
    auto second = std::async(std::launch::async, [&] {
        testing::TestClient client(server.port());
        return client.send("GET", "/guarded?name=behind").result_int();
    });
    EXPECT_EQ(first.get(), kTimeLimitStatus);
    auto own = responder.next();
    ASSERT_TRUE(own);
    // Checked without polling, unlike in the test above, because the order is the point: the old
    // request must already be closed when the new one appears.
    EXPECT_TRUE(abandoned->reply.is_closed());
    EXPECT_FALSE(own->reply.is_closed());
    PinResponder::answer(*own, " 246810 ");
    EXPECT_EQ(second.get(), 200u);
    EXPECT_EQ(cached("behind", "sm2"), "246810");
}

// Builds a failed sidecar reply. Only the operation and the error are set; the other fields keep
// their defaults.
WsResponse refusal(std::string code, std::string message, std::optional<nlohmann::json> details = std::nullopt) {
    WsResponse reply;
    reply.op = "verify_pin";
    reply.error = services::ws_client::WsErrorDetail{std::move(code), std::move(message), std::move(details)};
    return reply;
}

// ASSERT_TRUE needs a function that returns void. When it fails it leaves this helper only, and
// the calling test goes on.
void connect(const services::ws_client::WsClient& client, std::shared_ptr<services::ws_client::WsWriter> writer) {
    ASSERT_TRUE(FakeSidecar::connect(client, std::move(writer)));
}

TEST_F(GuardTest, UkeyVerifierAsksTheSidecar) {
    auto app = services::ws_client::new_app_state();
    // Not connected yet: the link's own text.
    EXPECT_EQ(verify_ukey_pin(runner.executor(), app, "v", "A", "1234").error(), "发送 WS 请求失败: WebSocket 未连接");

    // The fake answers by the PIN it finds in the frame: \"1234\" succeeds, \"locked\" reports a
    // locked key, and anything else is a wrong PIN with 4 tries left.
    auto sidecar = std::make_shared<FakeSidecar>(*app, [](const nlohmann::json& frame) -> std::optional<WsResponse> {
        const auto pin = frame["params"]["pin"].get<std::string>();
        if (pin == "1234") return WsResponse{"", "verify_pin", true, nlohmann::json::object(), std::nullopt};
        if (pin == "locked") return refusal("PIN_LOCKED", "PIN 已锁定", nlohmann::json{{"remaining_retries", 0}});
        return refusal("PIN_INCORRECT", "PIN 不正确", nlohmann::json{{"remaining_retries", 4}});
    });
    connect(*app, sidecar);
    EXPECT_TRUE(verify_ukey_pin(runner.executor(), app, "v", "A", " 1234 "));
    EXPECT_EQ(sidecar->last_frame()["op"], "verify_pin");
    // Compares the whole object, so an extra parameter fails as well as a missing one, and
    // \"1234\" shows that the blanks were trimmed before sending.
    EXPECT_EQ(sidecar->last_frame()["params"],
              (nlohmann::json{{"vendor", "v"}, {"device_name", "A"}, {"pin_type", "user"}, {"pin", "1234"}}));
    EXPECT_EQ(verify_ukey_pin(runner.executor(), app, "v", "A", "9").error(), "PIN 码错误，剩余重试次数：4");
    EXPECT_EQ(verify_ukey_pin(runner.executor(), app, "v", "A", "locked").error(), "PIN 已锁定，请联系管理员解锁");
    EXPECT_EQ(verify_ukey_pin(runner.executor(), app, "v", "A", "  ").error(), "PIN 码不能为空");
    // Whether a request succeeded or was refused, its entry must be gone from the pending table.
    EXPECT_TRUE(app->pending->try_lock().value()->empty());
}

TEST_F(GuardTest, SidecarRequestTimesOutAndForgetsItsEntry) {
    auto app = services::ws_client::new_ws_client();
    // The handler returns nothing for any frame, so no reply comes and the request has to end by
    // its timeout.
    connect(app, std::make_shared<FakeSidecar>(app, [](const nlohmann::json&) { return std::nullopt; }));
    // The last argument is the timeout in seconds, as the \"1s\" in the message shows, so this
    // test takes about a second.
    auto reply = runner.spawn(services::ws_client::ws_request(app, "get_container_type", nlohmann::json::object(), 1)).get();
    EXPECT_EQ(reply.error(), "WS 请求超时（1s）: op=get_container_type");
    EXPECT_TRUE(app.pending->try_lock().value()->empty());
}

TEST_F(GuardTest, UkeyGuardKeepsTheVerificationPerDevice) {
    auto app = services::ws_client::new_app_state();
    const DeviceKey a{"v", "A"}, b{"v", "B"};
    auto guard = runner.spawn(guard_with_pin(*link, *pins, app, a, PinScope::local_programs()));
    auto request = responder.next();
    ASSERT_TRUE(request);
    const auto* ukey = std::get_if<utils::pin_kind::Ukey>(&request->kind);
    ASSERT_NE(ukey, nullptr);
    EXPECT_EQ(ukey->vendor, "v");
    EXPECT_EQ(ukey->device_name, "A");
    // No sidecar is connected and the verifier is not called, yet the guard succeeds: it takes an
    // answer that was sent as already verified, and checking the PIN is left to the window.
    PinResponder::answer(*request, "1234");
    EXPECT_TRUE(guard.get());
    EXPECT_TRUE(link->ukey_pin_verified.contains(a, PinScope::local_programs()));

    EXPECT_TRUE(runner.spawn(guard_with_pin(*link, *pins, app, a, PinScope::local_programs())).get());
    EXPECT_FALSE(responder.next(50ms));

    // Another token is asked for on its own.
    auto other = runner.spawn(guard_with_pin(*link, *pins, app, b, PinScope::local_programs()));
    request = responder.next();
    ASSERT_TRUE(request);
    PinResponder::answer(*request, std::nullopt);
    EXPECT_EQ(message_of(other.get()), "用户取消");
    // A cancelled prompt must not mark the key as verified.
    EXPECT_FALSE(link->ukey_pin_verified.contains(b, PinScope::local_programs()));

    // Once the sidecar forgot (connection renewed), the guard asks again.
    link->ukey_pin_verified.clear();
    auto again = runner.spawn(guard_with_pin(*link, *pins, app, a, PinScope::local_programs()));
    request = responder.next();
    ASSERT_TRUE(request);
    PinResponder::answer(*request, "1234");
    EXPECT_TRUE(again.get());
}

// A key pulled out while its window is open takes the window with it at once.
TEST_F(GuardTest, AKeyPulledOutWithdrawsItsWindowAtOnce) {
    auto app = services::ws_client::new_app_state();
    const DeviceKey a{"v", "A"};
    // The key has to be listed first, so that the empty list below means a removal. Guards in the
    // other tests run without a stored list and are not refused for it.
    services::ws_client::store_device_list(*link, {a}, true);
    auto guard = runner.spawn(guard_with_pin(*link, *pins, app, a, PinScope::local_programs()));
    auto request = responder.next();
    ASSERT_TRUE(request);
    // Taken before the list changes, so the measured time covers the whole way from notice to
    // finished guard.
    const auto pulled = std::chrono::steady_clock::now();
    services::ws_client::store_device_list(*link, {}, false);
    // Fatal on failure, because get() below would otherwise block on a guard that is still
    // waiting.
    ASSERT_EQ(guard.wait_for(5s), std::future_status::ready);
    // A look every 200 ms took at least that; a notice takes a moment, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - pulled, 150ms);
    EXPECT_EQ(message_of(guard.get()), "设备不存在");
    EXPECT_TRUE(request->reply.is_closed());
}

// An asker without an origin is a program on this machine; any other text, \"null\" included,
// becomes an origin scope.
PinScope scope_of(const utils::PinAsker& asker) {
    return asker.origin ? PinScope::of_origin(*asker.origin) : PinScope::local_programs();
}

// A PIN typed for one page is that page's: concurrent requests of one origin share its window,
// another origin and a program on this machine (no Origin) are each asked on their own, and the
// opaque origin "null" is asked every time yet still gets the PIN it typed. The request names who
// asks and for what.
TEST_F(GuardTest, EachOriginIsAskedForItsOwnPin) {
    const auto sealed = cipher::seal_private_key("private key text", "1234");
    ASSERT_TRUE(sealed);
    const utils::PinAsker bank{"https://bank.example", utils::PinOperation::Sign};
    std::vector<std::future<Outcome>> guards;
    for (int i = 0; i < 2; ++i) {
        guards.push_back(
            runner.spawn(ensure_pin(*pins, "demo", "sm2", *sealed, scope_of(bank), bank.operation)));
    }
    auto request = responder.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->asker.origin, bank.origin);
    EXPECT_EQ(request->asker.operation, utils::PinOperation::Sign);
    EXPECT_EQ(std::get<utils::pin_kind::Verify>(request->kind).label, "demo (sm2)");
    PinResponder::answer(*request, "1234");
    for (auto& guard : guards) EXPECT_TRUE(guard.get());
    EXPECT_FALSE(responder.next(50ms));
    // The PIN typed for the bank page must not show up in the scope of local programs.
    EXPECT_FALSE(cached("demo", "sm2"));

    // \"null\" is listed twice because the second round shows that the first one's PIN was not
    // kept; a single round could not tell.
    const utils::PinAsker others[] = {{"https://shop.example", utils::PinOperation::DeleteIdentity},
                                      {std::nullopt, utils::PinOperation::Read},
                                      {"null", utils::PinOperation::Sign},
                                      {"null", utils::PinOperation::Sign}};
    for (const auto& asker : others) {
        SCOPED_TRACE(asker.origin.value_or("(none)"));
        // obtain_pin hands back the PIN itself. For \"null\" that is the one way to get it, as a
        // later lookup would find nothing.
        auto obtaining =
            runner.spawn(obtain_pin(*pins, "demo", "sm2", *sealed, scope_of(asker), asker.operation));
        request = responder.next();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->asker.origin, asker.origin);
        EXPECT_EQ(request->asker.operation, asker.operation);
        PinResponder::answer(*request, " 1234 ");
        auto pin = obtaining.get();
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->view(), "1234");
    }
    // The answers given to others have not displaced the bank's PIN, and the round without an
    // origin left one for local programs, so neither call raises a request.
    EXPECT_TRUE(runner.spawn(ensure_pin(*pins, "demo", "sm2", *sealed, scope_of(bank))).get());
    EXPECT_TRUE(runner.spawn(ensure_pin(*pins, "demo", "sm2", *sealed, PinScope::local_programs())).get());
    EXPECT_FALSE(responder.next(50ms));
}

// The USB key's verification is kept per origin too: a key verified for one page is asked for
// again by another and by every "null" request.
TEST_F(GuardTest, UkeyGuardKeepsTheVerificationPerOrigin) {
    auto app = services::ws_client::new_app_state();
    const DeviceKey a{"v", "A"};
    const utils::PinAsker bank{"https://bank.example", utils::PinOperation::Sign};
    const utils::PinAsker others[] = {{"https://shop.example", utils::PinOperation::InstallCert},
                                      {"null", utils::PinOperation::Decrypt},
                                      {"null", utils::PinOperation::Decrypt}};
    // All four rounds name the same key, so a verification leaking from one origin to another
    // would show as a missing request in next().
    for (const auto& asker : {bank, others[0], others[1], others[2]}) {
        SCOPED_TRACE(asker.origin.value_or("(none)"));
        auto guard = runner.spawn(guard_with_pin(*link, *pins, app, a, scope_of(asker), asker.operation));
        auto request = responder.next();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->asker.origin, asker.origin);
        EXPECT_EQ(request->asker.operation, asker.operation);
        PinResponder::answer(*request, "1234");
        EXPECT_TRUE(guard.get());
    }
    EXPECT_TRUE(runner.spawn(guard_with_pin(*link, *pins, app, a, scope_of(bank))).get());
    EXPECT_TRUE(runner.spawn(guard_with_pin(*link, *pins, app, a, scope_of(others[0]))).get());
    EXPECT_FALSE(responder.next(50ms));
    // No round ran in the local scope, so verifications made for pages must not extend to it.
    EXPECT_FALSE(link->ukey_pin_verified.contains(a, PinScope::local_programs()));
}

// Software and USB key guards get the same `pins` and must queue for one window, even though they
// ask for different kinds of PIN.
TEST_F(GuardTest, OnePromptAtATimeAcrossGuards) {
    auto app = services::ws_client::new_app_state();
    auto soft = runner.spawn(ensure_pin(*pins, "s", "sm2", std::nullopt, PinScope::local_programs()));
    auto first = responder.next();
    ASSERT_TRUE(first);
    auto ukey = runner.spawn(guard_with_pin(*link, *pins, app, DeviceKey{"v", "A"}, PinScope::local_programs()));
    EXPECT_FALSE(responder.next(200ms));
    PinResponder::answer(*first, "1");
    auto second = responder.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<utils::pin_kind::Ukey>(second->kind));
    PinResponder::answer(*second, "2");
    EXPECT_TRUE(soft.get());
    EXPECT_TRUE(ukey.get());
}

// Checks how a sidecar error becomes the text shown to the user, including retry counts that are
// missing or malformed.
TEST(UkeyPinError, Table) {
    using services::ws_client::WsErrorDetail;
    struct Case {
        std::optional<WsErrorDetail> error;
        std::string_view text;
    };
    // The code is matched as a part of the text, so X_PIN_INCORRECT_Y still means a wrong PIN, and
    // PIN_INCORRECT wins when both codes appear. A count that is missing, negative, a string or a
    // fraction is shown as 0 with the wrong PIN text, whereas a real integer 0 means locked. The
    // parsed 5 is stored as unsigned and the literal 3 as signed, and both must be read. Other
    // codes pass their message through, even an empty one.
    const Case cases[] = {
        {std::nullopt, "UKey PIN 验证失败"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", 3}}}, "PIN 码错误，剩余重试次数：3"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json::parse(R"({"remaining_retries":5})")}, "PIN 码错误，剩余重试次数：5"},
        {WsErrorDetail{"PIN_INCORRECT", "m", std::nullopt}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", -1}}}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", "3"}}}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", 2.5}}}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"X_PIN_INCORRECT_Y", "m", std::nullopt}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"PIN_LOCKED", "m", nlohmann::json{{"remaining_retries", 0}}}, "PIN 已锁定，请联系管理员解锁"},
        // The wrong PIN that used the last retry: the key is locked now.
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", 0}}}, "PIN 已锁定，请联系管理员解锁"},
        {WsErrorDetail{"PIN_INCORRECT", "m", nlohmann::json{{"remaining_retries", 1}}}, "PIN 码错误，剩余重试次数：1"},
        {WsErrorDetail{"PIN_INCORRECT|PIN_LOCKED", "m", std::nullopt}, "PIN 码错误，剩余重试次数：0"},
        {WsErrorDetail{"DEVICE_NOT_CONNECTED", "设备未连接", std::nullopt}, "设备未连接"},
        {WsErrorDetail{"", "", std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(map_ukey_pin_error(c.error), c.text);
    }
}

TEST(PinCache, KeyJoinsNameAndAlgorithmWithUnitSeparator) {
    // The hex escape ends before the 's', which is no hex digit, so the separator is the single
    // byte 0x1F. It keeps \"demo\" with \"sm2\" apart from \"demos\" with \"m2\".
    EXPECT_EQ(state::pin_cache_key("demo", "sm2"), std::string("demo\x1Fsm2"));
}

}  // namespace
}  // namespace talv::api_server
