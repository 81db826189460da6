// The real client's PIN window against what a page or another program can do to it: a genkey with
// an identity name of 16 MiB, a window destroyed by another X client, a page that leaves while its
// window is open, and names made to reshape the window or the console. Each test asks through the
// HTTP API and works the window with xdotool, as a user would.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/api_call.hpp"
#include "../support/browser_page.hpp"
#include "../support/child_process.hpp"
#include "../support/pin_window.hpp"
#include "../support/staged_client.hpp"
#include "../support/x_display.hpp"
#include "platform/tcp_table.hpp"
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
// The demo key as staged: its device, its user PIN, and the signing key the tests give it.
constexpr const char* kDemoDevice = "SoftSKF Demo";
constexpr const char* kDemoPin = "123456";
constexpr const char* kDemoSignKey = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// A PIN and its confirmation typed in one go, as a user who believes the window already takes them:
// one xdotool run, so that all of it lands within the window's first second.
constexpr const char* kPinTwiceAndEnter = "key --delay 10 2 5 8 0 Return 2 5 8 0 Return";

struct HttpReply : talv::test::ApiReply {
    Clock::time_point at;  // when the answer was complete
};

// One POST of a JSON body to the client's API, the connection closed after the answer; with the
// page's Origin, when given, as a browser sends it.
HttpReply api_post(const std::string& target, const std::string& body, const std::optional<std::string>& origin = std::nullopt) {
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nContent-Type: application/json\r\n" +
                                (origin ? "Origin: " + *origin + "\r\n" : std::string()) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Longer than any wait a test allows: the test, not this read, decides what is too slow.
    HttpReply reply{talv::test::api_exchange(request, 330s)};
    reply.at = Clock::now();
    return reply;
}

// `call` on a thread of its own, so that a test that gives up on it does not wait for it.
std::shared_future<HttpReply> in_background(std::function<HttpReply()> call) {
    std::promise<HttpReply> promise;
    auto answer = promise.get_future().share();
    std::thread([promise = std::move(promise), call = std::move(call)]() mutable { promise.set_value(call()); }).detach();
    return answer;
}

// A genkey of an SM2 identity `name`, sent with `origin` when given, in the background.
std::shared_future<HttpReply> genkey(const std::string& name, const std::optional<std::string>& origin = std::nullopt) {
    return in_background([body = Json{{"name", name}, {"alg", "sm2"}}.dump(), origin] { return api_post("/soft/genkey", body, origin); });
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

talv::test::ApiReply api_get(const std::string& target) {
    return talv::test::api_exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 20s);
}

// The names /soft/list holds.
std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const auto& item : api_get("/soft/list").body.value("data", Json::array())) names.push_back(item.value("name", ""));
    return names;
}

bool listed(const std::string& name) {
    const auto names = listed_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// How a page leaves a request it sent: its tab closed or its fetch aborted ends the connection with
// a FIN; one that still had unread bytes, or lingers for no time, resets it.
enum class Leaving { Close, Reset };

// A request on a kept-alive connection of its own, as a browser sends it (with the page's Origin,
// when given), left waiting for its answer until the page leaves.
class LeftRequest {
public:
    LeftRequest(const std::string& method, const std::string& target, const std::string& body = {},
                const std::optional<std::string>& origin = std::nullopt) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kApiPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\n" +
                                    (origin ? "Origin: " + *origin + "\r\n" : std::string()) +
                                    (body.empty() ? std::string() : "Content-Type: application/json\r\n") +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        m_sent = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        sockaddr_storage own{};
        socklen_t own_size = sizeof own;
        if (m_sent && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &own_size) == 0) m_own_end = platform::tcp_end_of(own);
        sockaddr_storage client{};
        std::memcpy(&client, &addr, sizeof addr);
        m_client_end = platform::tcp_end_of(client);
    }
    ~LeftRequest() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LeftRequest(const LeftRequest&) = delete;
    LeftRequest& operator=(const LeftRequest&) = delete;

    bool sent() const { return m_sent; }
    void leave(Leaving how) {
        if (how == Leaving::Reset) {
            const linger now{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(std::exchange(m_fd, -1));
    }
    // Whether the client still holds its end of the connection: once it has seen the caller leave,
    // it lets go of it (the row leaves the system's table or is held by no process).
    bool client_holds_its_end() const {
        if (!m_own_end || !m_client_end) return true;
        const auto found = platform::find_tcp_socket(*m_client_end, *m_own_end);
        return !found || (*found && (*found)->inode != 0);
    }

private:
    int m_fd = -1;
    bool m_sent = false;
    std::optional<platform::TcpEnd> m_own_end, m_client_end;
};

// Bytes of every file under `dir`.
std::uintmax_t tree_size(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) total += it->file_size();
    return total;
}

// Where the client runs, on an X screen of 1280 x 800: whether a window manager runs on it, the
// toolkit's scale factor.
struct Desk {
    const char* folder;
    bool window_manager;
    const char* scale;  // QT_SCALE_FACTOR, or none
};
constexpr Desk kBareDesk{"pin-window", false, nullptr};
// Openbox, a light window manager of the kind a desktop runs, at scale 2: a desk of 640 x 400
// logical pixels, where the window has the least room.
constexpr Desk kManagedDesk{"pin-window-wm", true, "2"};

// One client on its own display and folders for the whole suite: the tests take turns on its window.
template <const Desk& kDesk>
class ClientOnADesk : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        for (const auto* program : {"Xvfb", "xdotool", kDesk.window_manager ? "openbox" : "xdotool"}) {
            if (!talv::test::have_program(program)) {
                skip_reason = std::string(program) + " missing";
                return;
            }
        }
        temp = std::make_unique<talv::test::TempDir>(kDesk.folder);
        const fs::path home = temp->path();
        // A copy of its own, whose sidecar takes a free port rather than the configured one.
        if (talv::test::stage_client_copy(home / "app") < 0) {
            skip_reason = "sidecar not staged beside the client";
            return;
        }
        for (const auto* dir : {"sidecar-logs", "ctl"}) fs::create_directories(home / dir);
        // The demo key holds a signing key pair, so that a page can sign with it.
        const auto state_file = home / "app" / "server" / "lib" / "softskf" / "softskf.json";
        Json state = Json::parse(read_file(state_file), nullptr, false);
        if (!state.is_object() || state["devices"].size() != 1 || state["devices"][0]["applications"].size() != 1) {
            skip_reason = "the demo token's state is not the one staged";
            return;
        }
        state["devices"][0]["applications"][0]["containers"] = Json::array({{{"name", "default"}, {"sm2_sign_key", kDemoSignKey}}});
        std::ofstream(state_file, std::ios::trunc) << state.dump(2);
        xvfb = std::make_unique<talv::test::XDisplay>(home / "xvfb.log");
        display = xvfb->display();
        if (display.empty() || port_open(kApiPort)) return;
        if (kDesk.window_manager) {
            // Up once it runs its start-up command: it names itself on the root window before it has
            // read its configuration and taken what is on the screen, which on a busy machine is a
            // while, and a window mapped meanwhile waits for it.
            const auto up = home / "openbox-up";
            window_manager = std::make_unique<Child>(
                std::vector<std::string>{"openbox", "--sm-disable", "--startup", "touch " + talv::test::quoted(up)},
                std::map<std::string, std::string>{{"DISPLAY", display}}, home / "openbox.log");
            if (!wait_until([&] { return fs::exists(up); }, 60s)) return;
        }
        auto environment = talv::test::client_environment(home, display, home / "sidecar-logs", home / "ctl");
        if (kDesk.scale) environment["QT_SCALE_FACTOR"] = kDesk.scale;
        client = std::make_unique<Child>(std::vector<std::string>{(home / "app" / "talv_client").string()}, environment,
                                         home / "client.log");
        started = wait_until([] { return port_open(kApiPort); }, 60s);
    }
    static void TearDownTestSuite() {
        client.reset();
        window_manager.reset();
        xvfb.reset();
        temp.reset();
    }
protected:
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ASSERT_FALSE(display.empty()) << "no X display could be started";
        ASSERT_TRUE(client) << "port 10580 is taken, or the window manager did not start";
        ASSERT_TRUE(started) << diagnostics();
    }
    // A test that failed with its window open leaves none for the next to take for its own: each
    // window still shown is closed by another program, which ends its request.
    void TearDown() override {
        if (!client || display.empty()) return;
        auto left = pin_window(0ms);
        for (int closed = 0; left && closed < 5; ++closed, left = pin_window(2s)) {
            xdotool("windowclose " + *left);
            window_gone(*left, 5s);
        }
    }

public:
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
    // The window of `answer`'s request opens, and 取消 pressed once it has been read answers the page
    // at once as the user's cancel.
    static void cancel_at_once(const std::shared_future<HttpReply>& answer) {
        const auto window = pin_window(20s);
        ASSERT_TRUE(window) << "no PIN window\n" << diagnostics().substr(0, 4096);
        talv::test::read_window(*window);

        const auto pressed = Clock::now();
        press_cancel(*window);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "取消 did not answer";
        const auto reply = answer.get();
        EXPECT_EQ(reply.status, 401) << reply.body.dump();
        EXPECT_EQ(reply.body.value("message", ""), "用户取消") << reply.body.dump();
        EXPECT_LT(reply.at - pressed, 3s);
    }
    // The set-PIN window's PIN, typed twice.
    static void set_pin(const std::string& window, const std::string& pin) {
        const auto failures = talv::test::press_in_window(
            display, window, {"type --delay 30 " + pin, "key Return", "type --delay 30 " + pin, "key Return"});
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // The person gives `window` the keyboard with a click in it; whether it has it then.
    static bool given_keyboard(const std::string& window) { return talv::test::give_keyboard(display, window); }
    // The demo key's control socket.
    static fs::path token_socket() { return home() / "ctl" / "softskf.sock"; }
    // How often the demo key was asked to verify a PIN since its call log was last cleared (`clear`:
    // it is cleared now); -1 when its control socket does not answer.
    static long pin_verifications(bool clear = false) {
        const Json answer = talv::test::token_control(token_socket(), {{"cmd", "call_log"}, {"clear", clear}});
        if (!answer.is_object() || !answer.contains("calls")) return -1;
        const Json& calls = answer["calls"];
        return std::count_if(calls.begin(), calls.end(), [](const Json& call) { return call.value("export", "") == "SKF_VerifyPIN"; });
    }
    // Once the demo key is listed and its control socket answers, within `limit`: the sidecar the
    // client starts finds it some seconds after the client's start.
    static bool demo_key_ready(std::chrono::milliseconds limit) {
        return wait_until([] {
            if (pin_verifications() < 0) return false;
            const auto devices = api_get("/ukey/devices").body.value("data", Json::array());
            return std::any_of(devices.begin(), devices.end(), [](const Json& d) { return d.value("deviceName", "") == kDemoDevice; });
        }, limit);
    }
    // Once the window `window` is no longer shown, within `limit`.
    static bool window_gone(const std::string& window, std::chrono::milliseconds limit) {
        return wait_until([&] { return pin_window(0ms) != window; }, limit);
    }
    // xdotool `args` on the display, as another program or the user's keyboard would act.
    static talv::test::ToolRun xdotool(const std::string& args) {
        return run_tool(talv::test::xdotool_command(display, args));
    }
    // Where `window` lies on the screen, its frame included: X, Y, WIDTH, HEIGHT.
    static std::map<std::string, int> frame_geometry(const std::string& window) {
        std::map<std::string, int> geometry;
        const auto shell = xdotool("getwindowgeometry --shell " + window).output;
        for (std::size_t at = 0; at < shell.size();) {
            const auto end = std::min(shell.find('\n', at), shell.size());
            const auto line = shell.substr(at, end - at);
            if (const auto eq = line.find('='); eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            at = end + 1;
        }
        int left = 0, right = 0, top = 0, bottom = 0;
        const auto extents = run_tool(talv::test::x_command(display, "xprop -id " + window + " _NET_FRAME_EXTENTS")).output;
        if (const auto eq = extents.find('='); eq != std::string::npos)
            std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
        geometry["X"] -= left;
        geometry["Y"] -= top;
        geometry["WIDTH"] += left + right;
        geometry["HEIGHT"] += top + bottom;
        return geometry;
    }
    // The share of the window's pixels in `colour` (or near it, by `fuzz`), from a screenshot
    // written to `shot`.
    static double colour_share(const std::string& window, const char* colour, const fs::path& shot, const char* fuzz = "0%") {
        if (run_tool(talv::test::x_command(display, "import -window " + window + " " + talv::test::quoted(shot))).status != 0) return 0;
        const auto mean = run_tool("timeout 30 convert " + talv::test::quoted(shot) + " -fuzz " + fuzz + " -fill black +opaque '" +
                                   colour + "' -fill white -opaque '" + colour + "' -format '%[fx:mean]' info:");
        return mean.status == 0 ? std::atof(mean.output.c_str()) : 0;
    }
    // The share of the window's pixels in the background colour of the PIN window's error box.
    static double error_box_share(const std::string& window, const fs::path& shot) { return colour_share(window, "#FFF2F0", shot); }
    // The share of the window's pixels in the red of the word that keys came too early (the PIN
    // input's text, antialiased).
    static double too_early_share(const std::string& window, const fs::path& shot) {
        return colour_share(window, "#FF4D4F", shot, "15%");
    }
    // Whether the window says that a key came too early: that word's red shows, and no error box
    // (whose text is red too).
    static bool says_too_early(const std::string& window, const fs::path& shot) {
        return too_early_share(window, shot) > 0.002 && error_box_share(window, shot) < 0.0005;
    }
    // The share of the window's pixels in the blue of "点击此处输入 PIN" (its empty PIN input's text).
    static double click_here_share(const std::string& window, const fs::path& shot) {
        return colour_share(window, "#1890FF", shot, "15%");
    }
    // Once the window, given keys in its quiet time, takes keys again: it showed why it took none,
    // and shows it no more (unless the quiet time was over before a look).
    static bool quiet_time_over(const std::string& window, const fs::path& shot) {
        wait_until([&] { return says_too_early(window, shot); }, 3s);
        return wait_until([&] { return too_early_share(window, shot) < 0.0005; }, 10s);
    }
    // The height in pixels of the window's origin box (its background colour), from a screenshot
    // written to `shot`; 0 when none shows.
    static int origin_box_height(const std::string& window, const fs::path& shot) {
        if (run_tool(talv::test::x_command(display, "import -window " + window + " " + talv::test::quoted(shot))).status != 0) return 0;
        const auto box = run_tool("timeout 30 convert " + talv::test::quoted(shot) +
                                  " -fill black +opaque '#F0F5FF' -fill white -opaque '#F0F5FF' -format '%@' info:");
        int width = 0, height = 0;
        return box.status == 0 && std::sscanf(box.output.c_str(), "%dx%d", &width, &height) == 2 ? height : 0;
    }
    static std::pair<int, int> screen_size() {
        int width = 0, height = 0;
        std::sscanf(xdotool("getdisplaygeometry").output.c_str(), "%d %d", &width, &height);
        return {width, height};
    }

    static inline std::string skip_reason;
    static inline std::unique_ptr<talv::test::TempDir> temp;
    static inline std::unique_ptr<talv::test::XDisplay> xvfb;
    static inline std::string display;
    static inline std::unique_ptr<Child> window_manager;
    static inline std::unique_ptr<Child> client;
    static inline bool started = false;
};

class PinWindowOfTheClient : public ClientOnADesk<kBareDesk> {};
class PinWindowUnderAWindowManager : public ClientOnADesk<kManagedDesk> {};
// The desk a suite's client runs on.
template <class Client>
constexpr const Desk& kDeskOf = std::is_same_v<Client, PinWindowOfTheClient> ? kBareDesk : kManagedDesk;

// Keys typed in the first moments of a window the person clicked as it came up are not taken: the
// request still waits, and the PIN typed once the window takes keys again sets it.
template <class Client>
void keys_typed_at_once_are_not_taken(const std::string& identity) {
    auto answer = genkey(identity);
    const auto window = Client::pin_window(20s);
    ASSERT_TRUE(window) << Client::diagnostics();
    const auto found = Clock::now();
    EXPECT_EQ(Client::xdotool(talv::test::click_in(*window) + " " + kPinTwiceAndEnter).status, 0);
    ASSERT_LT(Clock::now() - found, 700ms) << "typed too late to tell";
    EXPECT_EQ(answer.wait_for(1500ms), std::future_status::timeout) << "keys typed as the window opened set the PIN";
    EXPECT_EQ(Client::pin_window(0ms), window);

    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    ASSERT_TRUE(Client::quiet_time_over(*window, shots / (identity + "_after.png"))) << "the window never took keys again";
    Client::set_pin(*window, "1470");
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200);
}

TEST_F(PinWindowOfTheClient, KeysTypedAsTheWindowOpensAreNotTaken) { keys_typed_at_once_are_not_taken<PinWindowOfTheClient>("at-once"); }

// The PIN typed a second time, 200 ms after the first Enter, because the first window "did not
// take": the next page's window, queued behind, opens in the same place and gets none of it.
TEST_F(PinWindowOfTheClient, APinTypedTwiceReachesNoQueuedWindow) {
    auto first = genkey("twice-first", "https://first.example");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    auto second = genkey("twice-second", "https://second.example");
    set_pin(*window, "2580");  // ends 150 ms after its last Enter
    for (const auto* action : {"type --delay 20 2580", "key Return", "type --delay 20 2580", "key Return"}) {
        EXPECT_EQ(xdotool(action).status, 0) << action;
    }
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.wait_for(1500ms), std::future_status::timeout) << "the queued page's window took the PIN typed again";
    const auto next = pin_window(20s);
    ASSERT_TRUE(next) << diagnostics();
    EXPECT_NE(*next, *window);
    press_cancel(*next);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const auto refused = second.get();
    EXPECT_EQ(refused.status, 401) << refused.body.dump();
    EXPECT_EQ(refused.body.value("message", ""), "用户取消");
    EXPECT_FALSE(listed("twice-second"));
}

// The user types in another program when a page's window opens over it: what was typed before
// reaches that program, and none of what follows reaches the window.
TEST_F(PinWindowOfTheClient, TypingInAnotherWindowWhenTheWindowOpensReachesNothing) {
    if (!talv::test::have_program("xev")) GTEST_SKIP() << "xev missing";
    Child other({"xev", "-name", "typing-here"}, {{"DISPLAY", display}}, home() / "xev.log");
    std::string other_window;
    ASSERT_TRUE(wait_until([&] {
        other_window = xdotool("search --onlyvisible --name typing-here").output;
        other_window = other_window.substr(0, other_window.find('\n'));
        return !other_window.empty() && other_window.find_first_not_of("0123456789") == std::string::npos;
    }, 20s));
    ASSERT_EQ(xdotool("windowfocus --sync " + other_window + " type --delay 20 hello").status, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(home() / "xev.log").find("(keysym 0x6f, o)") != std::string::npos; }, 10s))
        << read_file(home() / "xev.log");

    auto answer = genkey("typed-elsewhere");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    const auto found = Clock::now();
    EXPECT_EQ(xdotool(kPinTwiceAndEnter).status, 0);  // to whichever window has the focus, as a keyboard does
    ASSERT_LT(Clock::now() - found, 700ms) << "typed too late to tell";
    EXPECT_EQ(answer.wait_for(1500ms), std::future_status::timeout) << "keys meant for another program set the PIN";
    press_cancel(*window);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 401);
    EXPECT_FALSE(listed("typed-elsewhere"));
}

// A USB-key signature a page asks for, in the background.
std::shared_future<HttpReply> ukey_sign(const std::string& origin) {
    return in_background([body = Json{{"device", kDemoDevice}, {"data", "c2lnbmVkIGJ5IHRoZSBkZW1vIGtleQ=="}, {"fmt", "base64"}}.dump(),
                          origin] { return api_post("/ukey/sign", body, origin); });
}

// A terminal, given the keyboard as a person gives it: what is typed there lands in `typed`.
class Terminal {
public:
    template <class Client>
    static std::unique_ptr<Terminal> open(const fs::path& typed) {
        auto terminal = std::unique_ptr<Terminal>(new Terminal(Client::display, typed, Client::home() / "xterm.log"));
        const auto found = wait_until([&] {
            auto id = Client::xdotool("search --onlyvisible --class xterm").output;
            terminal->m_window = id.substr(0, id.find('\n'));
            return !terminal->m_window.empty() && terminal->m_window.find_first_not_of("0123456789") == std::string::npos;
        }, 20s);
        if (!found) return nullptr;
        // Under a window manager a click gives it the keyboard; on a bare X server, where nothing
        // does that, the keyboard is set on it.
        Client::xdotool(kDeskOf<Client>.window_manager ? talv::test::click_in(terminal->m_window)
                                                      : "windowfocus --sync " + terminal->m_window);
        Client::xdotool("type --delay 20 'echo ready'");
        Client::xdotool("key Return");
        if (!wait_until([&] { return read_file(typed).find("echo ready\n") != std::string::npos; }, 10s)) return nullptr;
        return terminal;
    }
    const std::string& window() const { return m_window; }

private:
    Terminal(const std::string& display, const fs::path& typed, const fs::path& log)
        : m_program({"xterm", "-geometry", "60x8+0+0", "-e", "sh", "-c", "cat > \"$0\"", typed.string()}, {{"DISPLAY", display}}, log) {}
    Child m_program;
    std::string m_window;
};

// A person types commands into a terminal while a page's USB-key signature opens its PIN window:
// the window comes up without the keyboard, so every line reaches the terminal and none the window,
// whose PIN input says to click it, and the key is never asked to verify a PIN. Clicked, the
// window takes the PIN typed then, and the page gets its signature.
template <class Client>
void typing_in_a_terminal_reaches_no_window(const std::string& origin) {
    if (!talv::test::have_program("xterm")) GTEST_SKIP() << "xterm missing";
    const fs::path typed = Client::home() / ("typed-" + std::string(kDeskOf<Client>.folder));
    const auto terminal = Terminal::open<Client>(typed);
    ASSERT_TRUE(terminal) << "no terminal to type into\n" << read_file(Client::home() / "xterm.log");
    ASSERT_TRUE(Client::demo_key_ready(60s)) << Client::diagnostics();
    ASSERT_GE(Client::pin_verifications(true), 0);

    auto answer = ukey_sign(origin);
    const auto window = Client::pin_window(20s);
    ASSERT_TRUE(window) << Client::diagnostics();
    const auto found = Clock::now();
    // Typed on, a line at a time as commands are, until the window's first second is over.
    std::string expected = "echo ready\n";
    const auto type_lines = [&](const std::vector<std::string>& lines) {
        for (std::size_t i = 0; i < lines.size() || Clock::now() - found < 1200ms; ++i) {
            const auto& line = lines[i % lines.size()];
            EXPECT_EQ(Client::xdotool("type --delay 40 '" + line + "'").status, 0);
            EXPECT_EQ(Client::xdotool("key Return").status, 0);
            expected += line + "\n";
        }
        return wait_until([&] { return read_file(typed) == expected; }, 10s);
    };
    EXPECT_TRUE(type_lines({"ls -la", "cd /tmp", "echo one two three"})) << "the terminal got: " << read_file(typed);
    // The person stops to read what came back. A fixed wait, longer than a second without keys: a
    // window that had taken the keyboard would take what is typed after it.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(type_lines({"git status", "make -j 3", "exit"})) << "the terminal got: " << read_file(typed);
    EXPECT_EQ(Client::pin_verifications(), 0) << "keys typed into the terminal reached the PIN window";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    EXPECT_GT(Client::click_here_share(*window, shots / ("pin_click_here_" + std::string(kDeskOf<Client>.folder) + ".png")), 0.001)
        << "the PIN input does not say to click the window";

    const auto failures = talv::test::press_in_window(Client::display, *window, {std::string("type --delay 30 ") + kDemoPin, "key Return"});
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << Client::diagnostics();
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    EXPECT_FALSE(reply.body["data"].value("signature", "").empty()) << reply.body.dump();
    EXPECT_EQ(Client::pin_verifications(), 1);
}

// A PIN begun within its window's first second, in a window the person clicked as it came up, is
// never tried with its first keys lost: each key starts the window's quiet time again, the window
// says why it takes none, the inputs are empty when it takes keys again, and the whole PIN typed
// then signs.
template <class Client>
void a_pin_begun_too_early_is_never_half_taken(const std::string& origin) {
    ASSERT_TRUE(Client::demo_key_ready(60s)) << Client::diagnostics();
    ASSERT_GE(Client::pin_verifications(true), 0);
    auto answer = ukey_sign(origin);
    const auto window = Client::pin_window(20s);
    ASSERT_TRUE(window) << Client::diagnostics();
    // One xdotool run: the click at once, the PIN from a moment later at 185 ms a key, and its Enter
    // (keys, not `type`, which would take the rest as its text).
    std::string keys;
    for (const char digit : std::string(kDemoPin)) keys += std::string(1, digit) + " ";
    auto typing = std::async(std::launch::async, [window = *window, keys] {
        return Client::xdotool(talv::test::click_in(window) + " sleep 0.2 key --delay 185 " + keys + "Return").status;
    });
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    const auto shot = shots / ("pin_too_early_" + std::string(kDeskOf<Client>.folder) + ".png");
    // Looked at while the keys still come, so that a loaded machine cannot end the quiet time first.
    EXPECT_TRUE(wait_until([&] { return Client::says_too_early(*window, shot); }, 10s)) << "the window does not say why it took no keys";
    EXPECT_EQ(typing.get(), 0);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(Client::pin_verifications(), 0) << "a PIN of which keys were lost was tried";

    ASSERT_TRUE(Client::quiet_time_over(*window, shots / "pin_too_early_after.png")) << "the window never took keys again";
    EXPECT_EQ(Client::pin_verifications(), 0);
    const auto failures = talv::test::press_in_window(Client::display, *window, {std::string("type --delay 30 ") + kDemoPin, "key Return"});
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << Client::diagnostics();
    EXPECT_EQ(answer.get().status, 200);
    EXPECT_EQ(Client::pin_verifications(), 1);
}

TEST_F(PinWindowOfTheClient, TypingInATerminalReachesNoWindowAndAClickGivesItThePin) {
    typing_in_a_terminal_reaches_no_window<PinWindowOfTheClient>("https://terminal.example");
}
TEST_F(PinWindowOfTheClient, APinBegunTooEarlyIsNeverHalfTaken) {
    a_pin_begun_too_early_is_never_half_taken<PinWindowOfTheClient>("https://early.example");
}

// Under a window manager too, keys typed as the window opens are not taken.
TEST_F(PinWindowUnderAWindowManager, KeysTypedAsTheWindowOpensAreNotTaken) {
    keys_typed_at_once_are_not_taken<PinWindowUnderAWindowManager>("at-once-managed");
}

// Under a window manager, which focuses a new window unless it asks not to, neither a terminal's
// lines nor a PIN begun too early reach the key.
TEST_F(PinWindowUnderAWindowManager, TypingInATerminalReachesNoWindowAndAClickGivesItThePin) {
    typing_in_a_terminal_reaches_no_window<PinWindowUnderAWindowManager>("https://terminal.example");
}
TEST_F(PinWindowUnderAWindowManager, APinBegunTooEarlyIsNeverHalfTaken) {
    a_pin_begun_too_early_is_never_half_taken<PinWindowUnderAWindowManager>("https://early.example");
}

// The window is a dialog: Escape cancels as 取消 does, the window manager offers no minimise or
// maximise, and a window minimised anyway comes back while its request waits, ignoring keys for a
// second as when it opened.
TEST_F(PinWindowUnderAWindowManager, TheWindowBehavesAsADialog) {
    auto answer = genkey("dialog");
    auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    ASSERT_TRUE(given_keyboard(*window));
    // What it asks of the window manager: a title, a border, a close button, no minimise or maximise
    // (Motif hints: flags, functions, decorations, each "all" bit clear).
    const auto hints = run_tool(talv::test::x_command(display, "xprop -id " + *window + " _MOTIF_WM_HINTS")).output;
    unsigned flags = 0, functions = 0, decorations = 0;
    ASSERT_EQ(std::sscanf(hints.c_str() + std::min(hints.find('='), hints.size()), "= %x, %x, %x", &flags, &functions, &decorations), 3)
        << hints;
    EXPECT_EQ(flags & 3u, 3u) << hints;
    EXPECT_EQ(functions & (1u | 8u | 16u), 0u) << hints;      // all, minimise, maximise
    EXPECT_NE(functions & 32u, 0u) << hints;                  // close
    EXPECT_EQ(decorations & (1u | 32u | 64u), 0u) << hints;   // all, minimise, maximise
    const auto actions = run_tool(talv::test::x_command(display, "xprop -id " + *window + " _NET_WM_ALLOWED_ACTIONS")).output;
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;

    // Minimised anyway (Openbox keeps minimising on offer, whatever a window asks): it comes back.
    talv::test::read_window(*window);
    ASSERT_EQ(xdotool("windowminimize --sync " + *window).status, 0) << "the window manager did not minimise it";
    EXPECT_TRUE(wait_until([&] { return pin_window(0ms) == window; }, 5s)) << "a minimised window stays out of sight";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // Back and clicked at once, it takes no more of what is typed at once than a new window does.
    const auto back = Clock::now();
    EXPECT_EQ(xdotool(talv::test::click_in(*window) + " " + kPinTwiceAndEnter).status, 0);
    ASSERT_LT(Clock::now() - back, 700ms) << "typed too late to tell";
    EXPECT_EQ(answer.wait_for(1500ms), std::future_status::timeout) << "keys typed as the window came back set the PIN";
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    ASSERT_TRUE(quiet_time_over(*window, shots / "pin_dialog_back.png")) << "the window never took keys again";

    const auto failures = talv::test::press_in_window(display, *window, {"key Escape"});
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "Escape did not cancel";
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 401) << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", ""), "用户取消");
}

// At scale 2 the window, however long the name and the origin it shows, stays on the screen with
// its frame, and it keeps its size when an error appears.
TEST_F(PinWindowUnderAWindowManager, TheWindowStaysOnTheScreenAndKeepsItsSize) {
    std::string host;
    for (int i = 0; i < 20; ++i) host += "label" + std::to_string(i) + ".";
    auto answer = genkey(repeated("张", 64), "https://" + host + "evil-attacker.test:8443");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    ASSERT_TRUE(given_keyboard(*window));  // placed and framed by the window manager
    const auto [screen_width, screen_height] = screen_size();
    const auto opened = frame_geometry(*window);
    EXPECT_GE(opened.at("X"), 0);
    EXPECT_GE(opened.at("Y"), 0);
    EXPECT_LE(opened.at("X") + opened.at("WIDTH"), screen_width);
    EXPECT_LE(opened.at("Y") + opened.at("HEIGHT"), screen_height);
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    EXPECT_EQ(run_tool(talv::test::x_command(display, "import -window " + *window + " " +
                                                          talv::test::quoted(shots / "pin_scale2_long.png"))).status, 0);

    // Two different texts: the error shows, the window keeps its size and place.
    const auto failures = talv::test::press_in_window(display, *window, {"type --delay 30 1111", "key Return", "type --delay 30 2222", "key Return"});
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(wait_until([&] { return error_box_share(*window, shots / "pin_scale2_mismatch.png") > 0.005; }, 10s))
        << "no error shown";
    EXPECT_EQ(frame_geometry(*window), opened);
    const auto cancelled = talv::test::press_in_window(display, *window, {"key Escape"});
    EXPECT_TRUE(cancelled.empty()) << cancelled.front();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 401);
}

// Where the screen is low, the origin gives up lines, but never the left of a registrable domain:
// of `www.aaaa…aaa-bank.test` cut, "…bank.test" could show. Its box then takes a third line where
// an origin whose host's head goes first keeps two, and the window still stays on the screen.
TEST_F(PinWindowUnderAWindowManager, OnALowScreenTheRegistrableDomainStillShowsWhole) {
    std::string many_labels;
    for (int i = 0; i < 20; ++i) many_labels += "label" + std::to_string(i) + ".";
    struct Case {
        const char* shot;
        std::string origin;
    };
    const Case cases[] = {
        {"pin_scale2_long_head.png", "https://" + many_labels + "evil-attacker.test:8443"},
        {"pin_scale2_long_domain.png", "https://www." + std::string(50, 'a') + "-bank.test:8443"},
    };
    const fs::path shots = fs::current_path() / "e2e_screenshots";
    fs::create_directories(shots);
    const auto [screen_width, screen_height] = screen_size();
    std::vector<int> box_heights;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        auto answer = genkey(repeated("张", 64), c.origin);
        const auto window = pin_window(20s);
        ASSERT_TRUE(window) << diagnostics();
        const auto frame = frame_geometry(*window);
        EXPECT_LE(frame.at("Y") + frame.at("HEIGHT"), screen_height);
        box_heights.push_back(origin_box_height(*window, shots / c.shot));
        const auto cancelled = talv::test::press_in_window(display, *window, {"key Escape"});
        EXPECT_TRUE(cancelled.empty()) << cancelled.front();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answer.get().status, 401);
    }
    ASSERT_GT(box_heights[0], 0) << "no origin box found";
    EXPECT_GT(box_heights[1], box_heights[0] * 6 / 5) << "the registrable domain was cut to keep two lines";
}

// A page may send a name of many megabytes: the window shows a shortened name at once, 取消 answers
// at once, and the log carries the name only up to its bound.
TEST_F(PinWindowOfTheClient, HugeNameWindowShowsAtOnceAndCancels) {
    const auto logged_before = log_bytes();
    auto answer = genkey(std::string(16u << 20, 'n'));
    // Reading and parsing the 16 MiB body takes its time in a sanitizer build; laying the whole name
    // out would take minutes.
    ASSERT_NO_FATAL_FAILURE(cancel_at_once(answer));

    // The log writer's queue reaches the file.
    EXPECT_TRUE(wait_until([] { return diagnostics().find("…(共 16777216 字节)") != std::string::npos; }, 10s));
    EXPECT_LT(log_bytes() - logged_before, 1u << 20);
    EXPECT_NE(diagnostics().find("…(共 16777216 字节)"), std::string::npos);
}

// A program on the machine may send an Origin of nearly a megabyte, which no DNS name can be: the
// window shows at once and 取消 answers at once, as for any origin.
TEST_F(PinWindowOfTheClient, AMegabyteOriginShowsAtOnceAndCancels) {
    auto answer = genkey("huge-origin", "https://" + std::string(1'000'000, 'a') + ".evil-attacker.test");
    // Laid out whole, the origin held the GUI thread so long that 取消 went unanswered for seconds.
    ASSERT_NO_FATAL_FAILURE(cancel_at_once(answer));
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
    press_cancel(*next_window);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    const auto next_reply = next.get();
    EXPECT_EQ(next_reply.status, 401) << next_reply.body.dump();
    EXPECT_EQ(next_reply.body.value("message", ""), "用户取消") << next_reply.body.dump();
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
    ASSERT_TRUE(wait_until([&] { return !talv::test::running_from(sidecar).empty(); }, 60s));

    auto answer = genkey("lost");
    // The first window of a fresh client: the toolkit's start-up in a sanitizer build takes its time.
    ASSERT_TRUE(talv::test::find_pin_window(display, 60s)) << read_file(home / "client.log");
    xvfb.stop();

    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the pending request was not answered";
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 401) << reply.body.dump();
    EXPECT_EQ(reply.body.is_object() ? reply.body.value("message", "") : "", "PIN 验证中断") << reply.body.dump();
    EXPECT_EQ(client.wait_exit(60s), std::optional<int>(0));
    EXPECT_EQ(talv::test::running_from(sidecar), std::vector<pid_t>{});
    const auto console = read_file(home / "client.log");
    EXPECT_NE(console.find("显示连接已断开，GUI 退出"), std::string::npos) << console;
    EXPECT_NE(console.find("TALVClient 已退出"), std::string::npos) << console;
}

// A page that leaves while its request waits at the PIN window (its tab closed, its fetch aborted:
// the connection closed or reset) takes the window with it at once; the request never runs, so no
// identity is created, and the next request gets its window.
TEST_F(PinWindowOfTheClient, APageThatLeavesTakesItsWindowAndItsRequestWithIt) {
    struct Case {
        const char* name;
        Leaving how;
        std::string identity;
    };
    const Case cases[] = {
        {"connection closed", Leaving::Close, "left-closed"},
        {"connection reset", Leaving::Reset, "left-reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeftRequest request("POST", "/soft/genkey", Json{{"name", c.identity}, {"alg", "sm2"}}.dump());
        ASSERT_TRUE(request.sent());
        const auto window = pin_window(20s);
        ASSERT_TRUE(window) << diagnostics();
        ASSERT_TRUE(given_keyboard(*window));
        request.leave(c.how);
        EXPECT_TRUE(window_gone(*window, 3s)) << "the window of a request whose page left stays open";
        EXPECT_FALSE(pin_window(1s)) << "a PIN window is open with nobody asking";
        EXPECT_FALSE(listed(c.identity));
    }

    auto next = genkey("after-left");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << "the next request got no window\n" << diagnostics();
    press_cancel(*window);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get().body.value("message", ""), "用户取消");
}

// A page that keeps asking holds no other page's window back: with three more requests of
// flood.example waiting behind one of its windows, bank.example's, sent last, is shown next.
TEST_F(PinWindowOfTheClient, PagesTakeTurnsAtTheWindow) {
    const auto next_window = [](const std::optional<std::string>& shown) {
        std::optional<std::string> next;
        wait_until([&] { return (next = pin_window(0ms)) && next != shown; }, 20s);
        return next;
    };
    auto first = genkey("turn-flood-1", "https://flood.example");
    auto window = next_window(std::nullopt);
    ASSERT_TRUE(window) << diagnostics();
    struct Waiting {
        std::string name;
        std::shared_future<HttpReply> answer;
    };
    std::vector<Waiting> waiting;
    for (const auto& [name, origin] : {std::pair{"turn-flood-2", "https://flood.example"}, {"turn-flood-3", "https://flood.example"},
                                       {"turn-flood-4", "https://flood.example"}, {"turn-bank", "https://bank.example"}}) {
        waiting.push_back({name, genkey(name, origin)});
        // Each waits for the window before the next is sent.
        ASSERT_TRUE(wait_until([&] { return diagnostics().find(std::string("开始 PIN 验证 name=") + name) != std::string::npos; }, 20s));
    }
    // Each window is given its PIN: a 取消 would answer the rest of its site's requests too.
    set_pin(*window, "2580");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);

    // Each window answered in turn: whose it was is the request it answers.
    std::vector<std::string> shown;
    while (shown.size() < waiting.size()) {
        window = next_window(window);
        ASSERT_TRUE(window) << "no window after " << shown.size() << "\n" << diagnostics();
        set_pin(*window, "2580");
        const auto answered = [&] {
            for (const auto& w : waiting) {
                if (std::find(shown.begin(), shown.end(), w.name) == shown.end() && w.answer.wait_for(0s) == std::future_status::ready) return w.name;
            }
            return std::string();
        };
        std::string name;
        ASSERT_TRUE(wait_until([&] { return !(name = answered()).empty(); }, 10s)) << "the PIN answered no request";
        shown.push_back(name);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"turn-bank", "turn-flood-2", "turn-flood-3", "turn-flood-4"}));
}

// A request that waits behind another's window and whose page leaves never gets a window.
TEST_F(PinWindowOfTheClient, AQueuedRequestWhosePageLeftNeverOpensAWindow) {
    auto first = genkey("queue-first");
    const auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    LeftRequest queued("POST", "/soft/genkey", Json{{"name", "queue-left"}, {"alg", "sm2"}}.dump());
    ASSERT_TRUE(queued.sent());
    // It reaches the PIN step and waits there.
    ASSERT_TRUE(wait_until([] { return diagnostics().find("开始 PIN 验证 name=queue-left") != std::string::npos; }, 20s));
    queued.leave(Leaving::Close);
    ASSERT_TRUE(wait_until([&] { return !queued.client_holds_its_end(); }, 5s)) << "the client did not see the page leave";
    press_cancel(*window);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get().status, 401);
    EXPECT_TRUE(window_gone(*window, 3s));
    EXPECT_FALSE(pin_window(3s)) << "the queued request of a page that left got a window";
    EXPECT_FALSE(listed("queue-left"));
}

// An existing identity is neither replaced nor deleted for a page that left while the identity's
// PIN window was open, whatever is typed there afterwards. The PIN is known to local programs,
// not to the page's origin, which is asked for it.
TEST_F(PinWindowOfTheClient, AnIdentityIsNeitherReplacedNorDeletedForAPageThatLeft) {
    auto made = genkey("kept");
    auto window = pin_window(20s);
    ASSERT_TRUE(window) << diagnostics();
    set_pin(*window, "2580");
    ASSERT_EQ(made.wait_for(60s), std::future_status::ready);
    const auto key = made.get().body["data"].value("publicKey", "");
    ASSERT_FALSE(key.empty());
    const auto stored_key = [] { return api_get("/soft/pubkey?name=kept&alg=sm2").body["data"].value("publicKey", ""); };
    ASSERT_EQ(stored_key(), key);

    struct Case {
        const char* name;
        std::string method, target, body;
    };
    const Case cases[] = {
        {"genkey that replaces", "POST", "/soft/genkey", Json{{"name", "kept"}, {"alg", "sm2"}}.dump()},
        {"delete", "DELETE", "/soft/delete?name=kept", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeftRequest request(c.method, c.target, c.body, "https://left.example");
        ASSERT_TRUE(request.sent());
        window = pin_window(20s);
        ASSERT_TRUE(window) << diagnostics();
        ASSERT_TRUE(given_keyboard(*window));
        request.leave(Leaving::Close);
        EXPECT_TRUE(window_gone(*window, 3s));
        // What the user types now, where the window had the keyboard, reaches no window.
        EXPECT_EQ(xdotool("type --delay 30 2580").status, 0);
        EXPECT_EQ(xdotool("key Return").status, 0);
        // The request has ended once the client lets go of its connection: nothing can be done for
        // it after that.
        ASSERT_TRUE(wait_until([&] { return !request.client_holds_its_end(); }, 10s)) << "the client did not see the page leave";
        EXPECT_EQ(stored_key(), key);
    }
}

// Names a page chose to reshape what the user sees: the set-PIN window grows no larger than for an
// ordinary name of the longest length shown (the first case) and stays on the screen, and the
// console line that names the request carries the name's control characters escaped, so it
// neither steers the terminal nor starts a line of its own.
TEST_F(PinWindowOfTheClient, NoNameReshapesTheWindowOrTheConsole) {
    struct Case {
        const char* name;
        std::string identity;
        std::string console;  // how the console line shows the name, when the case checks it
    };
    const Case cases[] = {
        {"an ordinary name of 64 characters", repeated("张", 64), ""},
        {"63 line breaks", "x" + std::string(63, '\n'), "x" + repeated("\\n", 63)},
        {"63 line separators", "x" + repeated("\u2028", 63), ""},
        {"terminal escapes and a line break", "\u001b]0;pwned\u0007\u001b[2J\nINFO forged",
         "\\u001b]0;pwned\\u0007\\u001b[2J\\nINFO forged"},
    };
    const auto screen = run_tool(talv::test::xdotool_command(display, "getdisplaygeometry")).output;
    int screen_width = 0, screen_height = 0;
    ASSERT_EQ(std::sscanf(screen.c_str(), "%d %d", &screen_width, &screen_height), 2) << screen;
    int largest = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = genkey(c.identity);
        const auto window = pin_window(20s);
        ASSERT_TRUE(window) << diagnostics();
        std::map<std::string, int> geometry;
        const auto shell = run_tool(talv::test::xdotool_command(display, "getwindowgeometry --shell " + *window)).output;
        for (std::size_t at = 0; at < shell.size();) {
            const auto end = std::min(shell.find('\n', at), shell.size());
            const auto line = shell.substr(at, end - at);
            if (const auto eq = line.find('='); eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            at = end + 1;
        }
        if (largest == 0) largest = geometry["HEIGHT"];
        EXPECT_EQ(geometry["WIDTH"], 400) << shell;
        EXPECT_LE(geometry["HEIGHT"], largest) << shell;
        EXPECT_GE(geometry["X"], 0) << shell;
        EXPECT_GE(geometry["Y"], 0) << shell;
        EXPECT_LE(geometry["X"] + geometry["WIDTH"], screen_width) << shell;
        EXPECT_LE(geometry["Y"] + geometry["HEIGHT"], screen_height) << shell;
        press_cancel(*window);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(answer.get().status, 401);
        if (c.console.empty()) continue;
        const auto line = "genkey: 开始 PIN 验证 name=" + c.console + " alg=sm2";
        wait_until([&] { return diagnostics().find(line) != std::string::npos; }, 5s);
        const auto output = diagnostics();
        EXPECT_NE(output.find("genkey: 开始 PIN 验证 name=" + c.console + " alg=sm2"), std::string::npos) << output;
    }
    const auto output = diagnostics();
    for (const auto* raw : {"\u001b]0;", "\u001b[2J", "\nINFO forged", "x\n\n"}) {
        EXPECT_EQ(output.find(raw), std::string::npos) << "the console carries a raw control sequence of a name";
    }
}

// A page in Chromium that aborts its fetch (an AbortController) while the PIN window is open: the
// window goes with the fetch, no identity is created, and the page's next request gets a window.
const std::string kLeavingPage = std::string(R"(<!doctype html>
<html><body><script>)") + talv::test::kPageExchangeScript + R"(
function genkey(name, signal) {
  return fetch('http://127.0.0.1:10580/soft/genkey', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                      body: JSON.stringify({name, alg: 'sm2'}), signal});
}
(async () => {
  const controller = new AbortController();
  const left = genkey('page-left', controller.signal).then(r => ({status: r.status}), e => ({error: e.name}));
  await answer('leave');
  controller.abort();
  await report('left', await left);
  const next = await genkey('page-next');
  await report('next', {status: next.status, body: await next.json()});
})().catch(e => report('failure', {error: String(e)}));
</script></body></html>
)";

TEST_F(PinWindowOfTheClient, APageThatAbortsItsFetchTakesItsWindowWithIt) {
    for (const auto* program : {"chromium", "python3"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    talv::test::PageServer pages(home() / "site", home() / "pages.log");
    pages.add_page("leaving.html", kLeavingPage);
    Child browser(talv::test::chromium_command(home() / "browser", pages.url("leaving.html")), {}, home() / "browser.log");
    const auto window = pin_window(90s);
    ASSERT_TRUE(window) << diagnostics() << read_file(home() / "browser.log");
    pages.publish("leave", true);
    ASSERT_TRUE(wait_until([&] { return pages.has("left") || pages.has("failure"); }, 20s)) << read_file(home() / "browser.log");
    ASSERT_FALSE(pages.has("failure")) << pages.posted("failure").dump();
    EXPECT_EQ(pages.posted("left").value("error", ""), "AbortError") << pages.posted("left").dump();
    EXPECT_TRUE(window_gone(*window, 3s)) << "the window of an aborted fetch stays open";
    EXPECT_FALSE(listed("page-left"));

    const auto next = pin_window(20s);
    ASSERT_TRUE(next) << "the page's next request got no window\n" << diagnostics();
    EXPECT_NE(*next, *window);
    press_cancel(*next);
    ASSERT_TRUE(wait_until([&] { return pages.has("next") || pages.has("failure"); }, 20s));
    EXPECT_EQ(pages.posted("next").value("status", 0), 401) << pages.posted("next").dump();
    browser.stop();
    pages.stop();
}

}  // namespace
