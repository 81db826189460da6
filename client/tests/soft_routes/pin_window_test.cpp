// The real client's PIN window against what a page or another program can do to it: a genkey with
// an identity name of 16 MiB, and a window destroyed by another X client. Each test asks through
// the HTTP API and works the window with xdotool, as a user would.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/child_process.hpp"
#include "../support/pin_window.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using talv::test::Child;
using talv::test::port_open;
using talv::test::read_file;
using talv::test::run_tool;
using talv::test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kApiPort = talv::test::kClientApiPort;

struct HttpReply : talv::test::ApiReply {
    Clock::time_point at;  // when the answer was complete
};

// One POST of a JSON body to the client's API, the connection closed after the answer.
HttpReply api_post(const std::string& target, const std::string& body) {
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Longer than any wait a test allows: the test, not this read, decides what is too slow.
    HttpReply reply{talv::test::api_exchange(request, 330s)};
    reply.at = Clock::now();
    return reply;
}

// The request runs on a thread of its own, so that a test that gives up on it does not wait for it.
std::shared_future<HttpReply> genkey(const std::string& name) {
    std::promise<HttpReply> promise;
    auto answer = promise.get_future().share();
    std::thread([promise = std::move(promise), body = Json{{"name", name}, {"alg", "sm2"}}.dump()]() mutable {
        promise.set_value(api_post("/soft/genkey", body));
    }).detach();
    return answer;
}

// Bytes of every file under `dir`.
std::uintmax_t tree_size(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) total += it->file_size();
    return total;
}

// One client on its own display and folders for the whole suite: the tests take turns on its window.
class PinWindowOfTheClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const auto* program : {"Xvfb", "xdotool"}) {
            if (!talv::test::have_program(program)) {
                skip_reason = std::string(program) + " missing";
                return;
            }
        }
        temp = std::make_unique<talv::test::TempDir>("pin-window");
        const fs::path home = temp->path();
        // A copy of its own, whose sidecar takes a free port rather than the configured one.
        if (talv::test::stage_client_copy(home / "app") < 0) {
            skip_reason = "sidecar not staged beside the client";
            return;
        }
        for (const auto* dir : {"sidecar-logs", "ctl"}) fs::create_directories(home / dir);
        xvfb = std::make_unique<talv::test::XDisplay>(home / "xvfb.log");
        display = xvfb->display();
        if (display.empty() || port_open(kApiPort)) return;
        client = std::make_unique<Child>(std::vector<std::string>{(home / "app" / "talv_client").string()},
                                         talv::test::client_environment(home, display, home / "sidecar-logs", home / "ctl"),
                                         home / "client.log");
        started = wait_until([] { return port_open(kApiPort); }, 60s);
    }
    static void TearDownTestSuite() {
        client.reset();
        xvfb.reset();
        temp.reset();
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ASSERT_FALSE(display.empty()) << "no X display could be started";
        ASSERT_TRUE(client) << "port 10580 is taken";
        ASSERT_TRUE(started) << diagnostics();
    }

    static fs::path home() { return temp->path(); }
    // The console output and the log files: everything the client writes about itself.
    static std::uintmax_t log_bytes() {
        return tree_size(home() / "data") + tree_size(home() / "sidecar-logs") + fs::file_size(home() / "client.log");
    }
    static std::string diagnostics() { return read_file(home() / "client.log"); }

    static std::optional<std::string> pin_window(std::chrono::milliseconds limit) {
        return talv::test::find_pin_window(display, limit);
    }
    // 取消, from the keyboard: the focus starts in the PIN input, the confirmation comes next.
    static void press_cancel(const std::string& window) {
        const auto failures = talv::test::press_in_window(display, window, {"key Tab Tab space"});
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    static inline std::string skip_reason;
    static inline std::unique_ptr<talv::test::TempDir> temp;
    static inline std::unique_ptr<talv::test::XDisplay> xvfb;
    static inline std::string display;
    static inline std::unique_ptr<Child> client;
    static inline bool started = false;
};

// A page may send a name of many megabytes: the window shows a shortened name at once, 取消 answers
// at once, and the log carries the name only up to its bound.
TEST_F(PinWindowOfTheClient, HugeNameWindowShowsAtOnceAndCancels) {
    const auto logged_before = log_bytes();
    auto answer = genkey(std::string(16u << 20, 'n'));
    // Reading and parsing the 16 MiB body takes its time in a sanitizer build; laying the whole name
    // out would take minutes.
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << "no PIN window\n" << diagnostics().substr(0, 4096);
    std::this_thread::sleep_for(300ms);  // the window's input gets the focus once it is shown

    const auto pressed = Clock::now();
    press_cancel(*window);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "取消 did not answer";
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 401) << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", ""), "用户取消") << reply.body.dump();
    EXPECT_LT(reply.at - pressed, 3s);

    std::this_thread::sleep_for(500ms);  // the log writer's queue reaches the file
    EXPECT_LT(log_bytes() - logged_before, 1u << 20);
    EXPECT_NE(diagnostics().find("…(共 16777216 字节)"), std::string::npos);
}

// Another X client destroys the window (xdotool windowclose): the request is answered at once as
// interrupted, and the next request gets a window of its own.
TEST_F(PinWindowOfTheClient, DestroyedWindowInterruptsAndTheNextRequestGetsItsWindow) {
    auto answer = genkey("closed");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    const auto closing = Clock::now();
    EXPECT_EQ(run_tool(talv::test::xdotool_command(display, "windowclose " + *window)).status, 0);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the destroyed window's request still waits";
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 401) << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", ""), "PIN 验证中断") << reply.body.dump();
    EXPECT_LT(reply.at - closing, 3s);

    auto next = genkey("next");
    const auto next_window = pin_window(20s);
    ASSERT_TRUE(next_window) << "the next request got no window\n" << diagnostics();
    EXPECT_NE(*next_window, *window);
    std::this_thread::sleep_for(300ms);
    press_cancel(*next_window);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    const auto next_reply = next.get();
    EXPECT_EQ(next_reply.status, 401) << next_reply.body.dump();
    EXPECT_EQ(next_reply.body.value("message", ""), "用户取消") << next_reply.body.dump();
}

// The processes whose program lies under `dir`.
std::vector<pid_t> running_from(const fs::path& dir) {
    std::vector<pid_t> pids;
    const std::string prefix = dir.string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        const auto program = fs::read_symlink(entry.path() / "exe", link_ec).string();
        if (!link_ec && program.rfind(prefix, 0) == 0) pids.push_back(std::stoi(entry.path().filename().string()));
    }
    return pids;
}

// The X server goes away (the session ends, Xvfb is killed) while a PIN window is open: the client
// ends as after a quit. The page's pending request is answered as interrupted, the sidecar is
// stopped, and the client exits with code 0.
TEST(LostDisplay, ThePendingRequestIsAnsweredAndTheClientEndsInOrder) {
    for (const auto* program : {"Xvfb", "xdotool"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    talv::test::TempDir temp("lost-display");
    const fs::path home = temp.path();
    if (talv::test::stage_client_copy(home / "app") < 0) GTEST_SKIP() << "sidecar not staged beside the client";
    for (const auto* dir : {"sidecar-logs", "ctl"}) fs::create_directories(home / dir);
    talv::test::XDisplay xvfb(home / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << "no X display could be started";
    ASSERT_FALSE(port_open(kApiPort)) << "port 10580 is taken";
    Child client({(home / "app" / "talv_client").string()},
                 talv::test::client_environment(home, display, home / "sidecar-logs", home / "ctl"), home / "client.log");
    ASSERT_TRUE(wait_until([] { return port_open(kApiPort); }, 60s)) << read_file(home / "client.log");
    const auto sidecar = home / "app" / "server";
    ASSERT_TRUE(wait_until([&] { return !running_from(sidecar).empty(); }, 60s));

    auto answer = genkey("lost");
    // The first window of a fresh client: the toolkit's start-up in a sanitizer build takes its time.
    ASSERT_TRUE(talv::test::find_pin_window(display, 60s)) << read_file(home / "client.log");
    xvfb.stop();

    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the pending request was not answered";
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 401) << reply.body.dump();
    EXPECT_EQ(reply.body.is_object() ? reply.body.value("message", "") : "", "PIN 验证中断") << reply.body.dump();
    EXPECT_EQ(client.wait_exit(60s), std::optional<int>(0));
    EXPECT_EQ(running_from(sidecar), std::vector<pid_t>{});
    const auto console = read_file(home / "client.log");
    EXPECT_NE(console.find("显示连接已断开，GUI 退出"), std::string::npos) << console;
    EXPECT_NE(console.find("TALVClient 已退出"), std::string::npos) << console;
}

}  // namespace
