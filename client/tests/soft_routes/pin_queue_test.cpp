// The real client's queue at the PIN window, as pages meet it: a page that gives up one of its
// waiting requests, one 取消 that counts for a whole site, and requests whose time runs out while
// nobody is at the window. Requests go through the HTTP API; windows are found and answered with
// xdotool on a private X display.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/child_process.hpp"
#include "../support/pin_window.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "platform/tcp_table.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace pin_queue {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using talv::test::ApiReply;
using talv::test::wait_until;

std::string genkey_request(const std::string& name, const std::string& origin, const char* connection) {
    const auto body = Json{{"name", name}, {"alg", "sm2"}}.dump();
    return "POST /soft/genkey HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nContent-Type: application/json\r\nOrigin: " + origin +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

// A genkey of a new SM2 identity `name` as a page of `origin` sends it, answered on a thread of its
// own while the test goes on.
std::shared_future<ApiReply> genkey_from(const std::string& origin, const std::string& name) {
    auto reply = std::make_shared<std::promise<ApiReply>>();
    auto answered = reply->get_future().share();
    std::thread([reply, request = genkey_request(name, origin, "close")] {
        reply->set_value(talv::test::api_exchange(request, 120s));
    }).detach();
    return answered;
}

// A genkey whose page leaves before it is answered (the tab closed, the fetch aborted): its own
// connection, closed by leave().
class LeavingGenkey {
public:
    LeavingGenkey(const std::string& origin, const std::string& name) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in api{};
        api.sin_family = AF_INET;
        api.sin_port = htons(talv::test::kClientApiPort);
        api.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto request = genkey_request(name, origin, "keep-alive");
        sockaddr_storage own{};
        socklen_t own_size = sizeof own;
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&api), sizeof api) != 0 ||
            ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) {
            return;
        }
        sockaddr_storage client{};
        std::memcpy(&client, &api, sizeof api);
        m_own_end = platform::tcp_end_of(own);
        m_client_end = platform::tcp_end_of(client);
    }
    ~LeavingGenkey() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LeavingGenkey(const LeavingGenkey&) = delete;
    LeavingGenkey& operator=(const LeavingGenkey&) = delete;

    bool sent() const { return m_own_end && m_client_end; }
    void leave() { ::close(std::exchange(m_fd, -1)); }
    // Once the client has seen the page leave, it lets go of its end of the connection.
    bool client_let_go() const {
        const auto found = platform::find_tcp_socket(*m_client_end, *m_own_end);
        return found && (!*found || (*found)->inode == 0);
    }

private:
    int m_fd;
    std::optional<platform::TcpEnd> m_own_end, m_client_end;
};

// One client on a bare X display of its own for a suite; `kWriteLimitMs`, when not 0, shortens its
// write routes' time limit (a setting for tests only).
template <int kWriteLimitMs>
class QueueAtTheWindow : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        for (const auto* program : {"Xvfb", "xdotool"}) {
            if (!talv::test::have_program(program)) {
                s_skip = std::string(program) + " missing";
                return;
            }
        }
        s_home = std::make_unique<talv::test::TempDir>("pin-queue");
        const fs::path home = s_home->path();
        if (talv::test::stage_client_copy(home / "app") < 0) {
            s_skip = "sidecar not staged beside the client";
            return;
        }
        for (const auto* dir : {"sidecar-logs", "ctl"}) fs::create_directories(home / dir);
        s_xvfb = std::make_unique<talv::test::XDisplay>(home / "xvfb.log");
        if (s_xvfb->display().empty() || talv::test::port_open(talv::test::kClientApiPort)) return;
        auto environment = talv::test::client_environment(home, s_xvfb->display(), home / "sidecar-logs", home / "ctl");
        if (kWriteLimitMs != 0) environment["TALV_TEST_WRITE_LIMIT_MS"] = std::to_string(kWriteLimitMs);
        s_client = std::make_unique<talv::test::Child>(std::vector<std::string>{(home / "app" / "talv_client").string()},
                                                       environment, home / "client.log");
        s_started = wait_until([] { return talv::test::port_open(talv::test::kClientApiPort); }, 60s);
    }
    static void TearDownTestSuite() {
        s_client.reset();
        s_xvfb.reset();
        s_home.reset();
    }

protected:
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
        ASSERT_TRUE(s_xvfb && !s_xvfb->display().empty()) << "no X display could be started";
        ASSERT_TRUE(s_client) << "port 10580 is taken";
        ASSERT_TRUE(s_started) << console();
    }

    static std::string console() { return talv::test::read_file(s_home->path() / "client.log"); }
    static const std::string& display() { return s_xvfb->display(); }
    // Once the genkey of `name` waits for its PIN (for the window or for its turn at it).
    static bool at_the_pin_step(const std::string& name) {
        return wait_until([&] { return console().find("genkey: 开始 PIN 验证 name=" + name + " ") != std::string::npos; }, 30s);
    }
    // The PIN window shown next after `shown` (any, when none).
    static std::optional<std::string> next_window(const std::optional<std::string>& shown, std::chrono::milliseconds limit = 30s) {
        std::optional<std::string> next;
        wait_until([&] { return (next = talv::test::find_pin_window(display(), 0ms)) && next != shown; }, limit);
        return next != shown ? next : std::nullopt;
    }
    static void press(const std::string& window, const std::vector<std::string>& keys) {
        const auto failures = talv::test::press_in_window(display(), window, keys);
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    static bool client_alive() { return s_client->running() && talv::test::port_open(talv::test::kClientApiPort); }
    static std::size_t windows_opened() {
        const auto text = console();
        std::size_t count = 0;
        for (auto at = text.find("弹出 PIN 窗口"); at != std::string::npos; at = text.find("弹出 PIN 窗口", at + 1)) ++count;
        return count;
    }

private:
    static inline std::string s_skip;
    static inline std::unique_ptr<talv::test::TempDir> s_home;
    static inline std::unique_ptr<talv::test::XDisplay> s_xvfb;
    static inline std::unique_ptr<talv::test::Child> s_client;
    static inline bool s_started = false;
};

using PinQueueOfTheClient = QueueAtTheWindow<0>;

void expect_status(const std::shared_future<ApiReply>& reply, int status, const std::string& message = {}) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "no answer";
    EXPECT_EQ(reply.get().status, status) << reply.get().body.dump();
    if (!message.empty()) {
        EXPECT_EQ(reply.get().body.value("message", ""), message) << reply.get().body.dump();
    }
}

// Three requests of one page wait while another page's window is open, and the page gives up the
// middle one: the client stays up, the leaving request never gets a window, and the other two get
// theirs in turn.
TEST_F(PinQueueOfTheClient, APageThatGivesUpTheMiddleOfItsWaitingRequestsTakesNothingDown) {
    auto holding = genkey_from("https://other.example", "queue-other");
    const auto held = next_window(std::nullopt);
    ASSERT_TRUE(held) << console();
    auto first = genkey_from("https://page.example", "queue-first");
    ASSERT_TRUE(at_the_pin_step("queue-first"));
    LeavingGenkey middle("https://page.example", "queue-middle");
    ASSERT_TRUE(middle.sent());
    ASSERT_TRUE(at_the_pin_step("queue-middle"));
    auto last = genkey_from("https://page.example", "queue-last");
    ASSERT_TRUE(at_the_pin_step("queue-last"));

    middle.leave();
    ASSERT_TRUE(wait_until([&] { return middle.client_let_go() || !client_alive(); }, 10s)) << "the client did not see the page leave";
    ASSERT_TRUE(client_alive()) << "the client died\n" << console();

    press(*held, {"key Escape"});
    expect_status(holding, 401, "用户取消");
    std::optional<std::string> shown = held;
    for (const auto* waiting : {&first, &last}) {
        shown = next_window(shown);
        ASSERT_TRUE(shown) << "a waiting request got no window\n" << console();
        press(*shown, {"type --delay 30 2580", "key Return", "type --delay 30 2580", "key Return"});
        expect_status(*waiting, 200);
    }
    // Both answered: a window that still came could only be the left request's; 2 s give it time to.
    EXPECT_FALSE(next_window(shown, 2s)) << "the request whose page left got a window";
    EXPECT_TRUE(client_alive());
}

// One Escape is a no for the site: its four requests waiting behind the window, from other
// subdomains and ports of it, answer 401 用户取消 at once and get no window; another site's request
// waiting among them still gets its own.
TEST_F(PinQueueOfTheClient, OneEscapeAnswersTheSitesWaitingRequestsButNoOtherSites) {
    auto first = genkey_from("https://shop.evil.test", "no-first");
    const auto window = next_window(std::nullopt);
    ASSERT_TRUE(window) << console();
    std::vector<std::shared_future<ApiReply>> site;
    for (const auto& [origin, name] : {std::pair{"https://a.evil.test", "no-a"}, {"https://evil.test:8443", "no-port"},
                                       {"https://shop.evil.test", "no-shop"}, {"https://b.shop.evil.test", "no-b"}}) {
        site.push_back(genkey_from(origin, name));
        ASSERT_TRUE(at_the_pin_step(name));
    }
    auto other = genkey_from("https://bank.example", "no-bank");
    ASSERT_TRUE(at_the_pin_step("no-bank"));
    const auto windows_before = windows_opened();

    press(*window, {"key Escape"});
    const auto pressed = std::chrono::steady_clock::now();
    expect_status(first, 401, "用户取消");
    for (const auto& reply : site) expect_status(reply, 401, "用户取消");
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s) << "the site's waiting requests were not answered at once";

    const auto next = next_window(window);
    ASSERT_TRUE(next) << "the other site's request got no window\n" << console();
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    press(*next, {"key Escape"});
    expect_status(other, 401, "用户取消");
    EXPECT_EQ(windows_opened() - windows_before, 1u) << "a window opened for the site after its no";
}

// Write routes limited to 4 s, so that a limit passes within the test.
using PinQueueWithShortLimits = QueueAtTheWindow<4000>;

// Requests queued behind a window nobody answers, sent together, so that their limits pass within
// milliseconds of each other once the first one's has: each answers 504 and leaves the queue, and
// no window opens after the first (each used to get one for the few milliseconds it had left).
TEST_F(PinQueueWithShortLimits, RequestsWhoseTimeHasPassedOpenNoWindow) {
    const auto before = windows_opened();
    auto holding = genkey_from("https://first.example", "expiring-first");
    ASSERT_TRUE(at_the_pin_step("expiring-first"));
    std::vector<std::shared_future<ApiReply>> queued;
    for (int i = 0; i < 10; ++i) {
        queued.push_back(genkey_from("https://page" + std::to_string(i % 3) + ".example", "expiring-" + std::to_string(i)));
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(at_the_pin_step("expiring-" + std::to_string(i)));
    expect_status(holding, 504);
    for (const auto& reply : queued) expect_status(reply, 504);
    EXPECT_EQ(windows_opened() - before, 1u) << console();
}

}  // namespace
}  // namespace pin_queue
