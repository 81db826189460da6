#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/child_process.hpp"
#include "client_program.hpp"
#include "startup/run_client.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"
#include "testing/wait.hpp"
#include "utils/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A second name for a built program: a hard link where it can be (the running program's path is
// the name it was started by, unlike through a symbolic link), else a copy.
void place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
}

// The program and its sidecar placed in a folder of their own (the program finds server/ beside
// its own path), the sidecar on a port of its own; with the demo token, the staged vendor-library
// folder too. Whatever still runs from its server/ folder is killed when it goes.
struct Installed {
    enum class Token { None, Demo };
    // `log_level`: the sidecar's (3 warnings and errors, 2 from info).
    explicit Installed(std::uint16_t port, Token token = Token::None, int log_level = 3) {
        const fs::path built = TALV_CLIENT_EXE;
        place(built, exe());
        fs::create_directories(server() / "conf");
        fs::create_directories(server() / "lib");
        if (token == Token::Demo) fs::copy(staged_sidecar().parent_path() / "lib", server() / "lib", fs::copy_options::recursive);
        place(staged_sidecar(), server() / "vekta_server");
        std::ofstream(server() / "conf" / "config.toml")
            << "[server]\nport = " << port << "\nlib_dir = \"./lib\"\n[server.ws]\nmax_live_secs = 0\n[log]\nlevel = " << log_level
            << "\n";
    }
    ~Installed() {
        for (const auto pid : running_from_server()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    static fs::path staged_sidecar() { return fs::path(TALV_CLIENT_EXE).parent_path() / "server" / "vekta_server"; }
    fs::path exe() const { return root.path() / "talv_client"; }
    fs::path server() const { return root.path() / "server"; }

    // The processes whose program lies in server/.
    std::vector<std::uint32_t> running_from_server() const {
        std::vector<std::uint32_t> pids;
        for (const pid_t pid : talv::test::running_from(server())) pids.push_back(static_cast<std::uint32_t>(pid));
        return pids;
    }

    talv::test::TempDir root{"installed"};
};

std::uint32_t pid_in(const std::string& message, const std::string& prefix) {
    return static_cast<std::uint32_t>(std::stoul(message.substr(prefix.size())));
}

// Whether `pid` runs: its stat line, which anyone may read (also of a process that keeps itself
// from being dumped), is there and not a zombie's.
bool running(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto name_end = text.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z' && text[name_end + 2] != 'X';
}

bool gone(std::uint32_t pid) {
    return talv::test::wait_until([pid] { return !running(pid); }, 10s);
}

TEST(ClientSidecar, StartsRestartsAfterACrashAndStopsItAtExit) {
    const auto port = free_port();
    Installed installed(port);
    talv::test::TempDir home;
    talv::test::ClientProgram client(installed.exe(), home.path());
    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    const std::string refreshed =
        "INFO talv_client::services::ws_client::connection 刷新已建会话设备完成: inserted=false, devices=[]";
    ASSERT_TRUE(client.wait_for_log("INFO talv_client vekta_server 端口: " + std::to_string(port), 60s));
    auto first = client.wait_for_prefix(started, 1, 60s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.wait_for_count(refreshed, 1, 60s));
    const auto first_pid = pid_in(*first, started);

    ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
    ASSERT_TRUE(client.wait_for_prefix(
        "WARN talv_client::services::ws_client::sidecar vekta_server 子进程意外退出: signal: 9 (SIGKILL) (运行 ", 1, 30s));
    auto second = client.wait_for_prefix(started, 2, 30s);
    ASSERT_TRUE(second);
    const auto second_pid = pid_in(*second, started);
    EXPECT_NE(second_pid, first_pid);
    ASSERT_TRUE(client.wait_for_count(refreshed, 2, 60s));

    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(client.has_log("INFO talv_client vekta_server shutdown 请求成功，等待进程退出 pid=" + std::to_string(second_pid)));
    EXPECT_TRUE(gone(second_pid));
}

// The installed sidecar started from its folder as the client would, logging into `logs`, but by
// this process, which never reaps it: it ends with the folder (Installed).
std::uint32_t start_sidecar_alone(const Installed& installed, const fs::path& logs) {
    const std::string program = (installed.server() / "vekta_server").string();
    std::vector<std::string> entries{"VEKTA_LOG_DIR=" + logs.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("VEKTA_LOG_DIR=", 0) != 0) entries.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, installed.server().c_str());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return static_cast<std::uint32_t>(pid);
}

// GET on the client's API; the body read as JSON (discarded when there is none).
nlohmann::json api_get(const std::string& target) {
    std::string received;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(talv::startup::kApiPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const auto body = received.find("\r\n\r\n");
    return nlohmann::json::parse(body == std::string::npos ? std::string() : received.substr(body + 4), nullptr, false);
}

TEST(ClientSidecar, AnEarlierSidecarWhoseProgramWasReplacedIsReclaimed) {
    const auto port = free_port();
    Installed installed(port, Installed::Token::Demo);
    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    const std::string listed =
        "INFO talv_client::services::ws_client::connection 刷新已建会话设备完成: inserted=true, devices=[DeviceKey { vendor: "
        "\"softskf\", device_name: \"SoftSKF Demo\" }]";
    // A sidecar that no client of this run started (one started by hand, or by an earlier version
    // of the client) holds the port.
    talv::test::TempDir earlier_logs("earlier-logs");
    const std::uint32_t earlier = start_sidecar_alone(installed, earlier_logs.path());
    ASSERT_TRUE(talv::test::wait_until([port] { return talv::test::port_open(port); }, 60s));
    ASSERT_TRUE(running(earlier));
    // An upgrade puts a new program file in place under the running sidecar.
    fs::remove(installed.server() / "vekta_server");
    fs::copy_file(Installed::staged_sidecar(), installed.server() / "vekta_server");

    talv::test::TempDir home;
    talv::test::ClientProgram second(installed.exe(), home.path());
    auto line = second.wait_for_prefix(started, 1, 60s);
    ASSERT_TRUE(line);
    const auto current = pid_in(*line, started);
    EXPECT_NE(current, earlier);
    EXPECT_TRUE(second.has_log("INFO talv_client::services::ws_client::sidecar 端口 " + std::to_string(port) +
                               " 占用进程经 shutdown 优雅退出"));
    EXPECT_TRUE(gone(earlier));
    ASSERT_TRUE(second.wait_for_log(listed, 60s));
    const auto demo = nlohmann::json::array({{{"vendor", "softskf"}, {"deviceName", "SoftSKF Demo"}}});
    nlohmann::json devices;
    talv::test::wait_until([&] { return (devices = api_get("/ukey/devices"))["data"] == demo; }, 30s);
    EXPECT_EQ(devices["data"], demo) << devices.dump();

    ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
    EXPECT_EQ(second.wait_exit(60s), 0);
    EXPECT_TRUE(gone(current));
    EXPECT_EQ(installed.running_from_server(), std::vector<std::uint32_t>{});
}

// One HTTP exchange with the client's API, ended after `limit`; the status (0 when no answer came)
// and the body read as JSON.
struct ApiReply {
    int status = 0;
    nlohmann::json body;
};
ApiReply api_call(const std::string& method, const std::string& target, const std::string& body, std::chrono::seconds limit) {
    std::string received;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(talv::startup::kApiPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n" +
                                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    ApiReply reply;
    const auto head_end = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
    reply.status = std::atoi(received.c_str() + 9);
    reply.body = nlohmann::json::parse(received.substr(head_end + 4), nullptr, false);
    return reply;
}

const auto kDemoDevices = nlohmann::json::array({{{"vendor", "softskf"}, {"deviceName", "SoftSKF Demo"}}});
const std::string kDemoListed =
    "INFO talv_client::services::ws_client::connection 刷新已建会话设备完成: inserted=true, devices=[DeviceKey { vendor: "
    "\"softskf\", device_name: \"SoftSKF Demo\" }]";

// A double click, or the URL scheme firing twice: two clients of one user started a few
// milliseconds apart both find the API port free. One of them goes on, and the USB-key road runs
// through the sidecar that one started.
TEST(ClientSidecar, TwoClientsStartedTogetherLeaveOneWhoseUsbKeyRoadWorks) {
    Installed installed(free_port(), Installed::Token::Demo);
    for (const auto gap : {0ms, 2ms, 5ms}) {
        SCOPED_TRACE(gap.count());
        talv::test::TempDir home;
        const std::string second_instance = "WARN talv_client 已有实例运行（单实例锁 " +
                                            (home.path() / "runtime/talv-client/instance.lock").string() + " 已被占用），本实例退出";
        std::optional<talv::test::ClientProgram> clients[2];
        clients[0].emplace(installed.exe(), home.path());
        std::this_thread::sleep_for(gap);  // the gap between the two starts is what each round tries
        clients[1].emplace(installed.exe(), home.path());

        int ended = -1;
        int status = -1;
        talv::test::wait_until(
            [&] {
                for (int n = 0; n < 2 && ended < 0; ++n) {
                    if ((status = clients[n]->wait_exit(0s)) != -1) ended = n;
                }
                return ended >= 0;
            },
            30s);
        ASSERT_GE(ended, 0) << "both clients still run";
        EXPECT_EQ(status, 0);
        auto& survivor = *clients[1 - ended];
        ASSERT_TRUE(survivor.wait_for_log(kDemoListed, 60s));
        // An end of the survivor, which must not come, is given a second to show.
        EXPECT_EQ(survivor.wait_exit(1s), -1) << "the survivor ended too";
        EXPECT_TRUE(survivor.wait_for_count(second_instance, 1, 5s));

        nlohmann::json devices;
        talv::test::wait_until([&] { return (devices = api_call("GET", "/ukey/devices", "", 20s).body)["data"] == kDemoDevices; },
                               30s);
        EXPECT_EQ(devices["data"], kDemoDevices) << devices.dump();
        // The demo token holds no key pair yet: the refusal is the token's own, so the request
        // went through the sidecar.
        const auto pubkey = api_call("GET", "/ukey/pubkey?device=SoftSKF%20Demo", "", 20s);
        EXPECT_EQ(pubkey.body.is_object() ? pubkey.body.value("errorCode", "") : "", "CONTAINER_NOT_FOUND") << pubkey.body.dump();

        ASSERT_EQ(::kill(survivor.pid(), SIGTERM), 0);
        EXPECT_EQ(survivor.wait_exit(60s), 0);
        talv::test::wait_until([&] { return installed.running_from_server().empty(); }, 10s);
        ASSERT_EQ(installed.running_from_server(), std::vector<std::uint32_t>{});
        const auto messages = survivor.log_messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), second_instance), 1);
    }
}

// The sidecar ends four times within seconds (something local keeps stopping it): the supervisor
// gives up. No key is listed any more, and a route that would ask for the PIN answers at once
// instead of opening a window that cannot succeed.
TEST(ClientSidecar, AfterTheSupervisorGivesUpNoKeyIsListedAndPinRoutesAnswerAtOnce) {
    Installed installed(free_port(), Installed::Token::Demo);
    talv::test::TempDir home;
    talv::test::ClientProgram client(installed.exe(), home.path());
    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    ASSERT_TRUE(client.wait_for_log(kDemoListed, 60s));
    for (std::size_t n = 1; n <= 4; ++n) {
        auto line = client.wait_for_prefix(started, n, 60s);
        ASSERT_TRUE(line);
        ASSERT_EQ(::kill(static_cast<pid_t>(pid_in(*line, started)), SIGKILL), 0);
    }
    ASSERT_TRUE(client.wait_for_log(
        "ERROR talv_client::services::ws_client::sidecar vekta_server 连续重启 3 次仍失败，放弃自动重启", 60s));

    const auto devices = api_call("GET", "/ukey/devices", "", 10s);
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.body["data"], nlohmann::json::array()) << devices.body.dump();
    const auto sign = api_call("POST", "/ukey/sign", R"({"device":"SoftSKF Demo","data":"QUJD","fmt":""})", 10s);
    EXPECT_EQ(sign.status, 404) << "no answer within 10 s";
    EXPECT_EQ(sign.body.is_object() ? sign.body.value("message", "") : "", "设备不存在") << sign.body.dump();

    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

// Two vendors' libraries each report a key named "SoftSKF Demo": the demo token as "softskf", and a
// copy of it as "acme" whose key holds a signing key pair. While both are plugged in, a page cannot
// say which it means, so the name is refused; pulling one out leaves the other listed and reachable.
TEST(ClientSidecar, TwoVendorsKeysOfOneNameAreKeptApart) {
    Installed installed(free_port(), Installed::Token::Demo);
    const auto acme = installed.server() / "lib" / "acme";
    fs::create_directories(acme);
    fs::copy_file(installed.server() / "lib" / "softskf" / "skf.so", acme / "skf.so");
    std::ofstream(acme / "softskf.json")
        << R"({"devices": [{"name": "SoftSKF Demo", "applications": [{"name": "ACME", "containers": [)"
        << R"({"name": "signer", "sm2_sign_key": "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"}]}]}]})";
    talv::test::TempDir home, control("control");
    talv::test::ClientProgram client(installed.exe(), home.path(), {{"SOFTSKF_CONTROL_DIR", control.path().string()}});

    const nlohmann::json softskf_key = {{"vendor", "softskf"}, {"deviceName", "SoftSKF Demo"}};
    const nlohmann::json acme_key = {{"vendor", "acme"}, {"deviceName", "SoftSKF Demo"}};
    // The list as a set: the sidecar lists the newest session first.
    const auto listed = [](nlohmann::json expected) {
        const auto sorted = [](nlohmann::json list) {
            if (list.is_array()) std::sort(list.begin(), list.end());
            return list;
        };
        const auto read = [] {
            const auto answer = api_get("/ukey/devices");
            return answer.is_object() ? answer.value("data", nlohmann::json()) : nlohmann::json();
        };
        nlohmann::json devices;
        talv::test::wait_until([&] { return sorted(devices = read()) == sorted(expected); }, 60s);
        EXPECT_EQ(sorted(devices), sorted(expected));
        return sorted(devices) == sorted(expected);
    };
    const auto plug = [&](const char* vendor, const char* cmd) {
        const auto answer = talv::test::token_control(control.path() / (std::string(vendor) + ".sock"), {{"cmd", cmd}, {"device", "SoftSKF Demo"}});
        EXPECT_EQ(answer.value("ok", false), true) << vendor << " " << cmd << ": " << answer.dump();
    };
    const auto pubkey = [] { return api_call("GET", "/ukey/pubkey?device=SoftSKF%20Demo", "", 20s); };
    const auto refused = [](const ApiReply& reply) {
        EXPECT_EQ(reply.status, 409) << reply.body.dump();
        ASSERT_TRUE(reply.body.is_object());
        EXPECT_EQ(reply.body.value("errorCode", ""), "CONFLICT");
        EXPECT_EQ(reply.body.value("message", ""), "设备名 SoftSKF Demo 同属多个厂商的 USB Key: acme, softskf，请只保留其中一个");
    };

    ASSERT_TRUE(listed({softskf_key, acme_key}));
    refused(pubkey());
    // Refused before the PIN: no window opens for a key that is not chosen.
    refused(api_call("POST", "/ukey/sign", R"({"device":"SoftSKF Demo","data":"QUJD","fmt":""})", 20s));

    plug("acme", "remove");
    ASSERT_TRUE(listed({softskf_key}));
    // The demo key holds no container: that refusal is its own.
    const auto demo_pubkey = pubkey();
    EXPECT_EQ(demo_pubkey.body.is_object() ? demo_pubkey.body.value("errorCode", "") : "", "CONTAINER_NOT_FOUND") << demo_pubkey.body.dump();

    plug("acme", "insert");
    ASSERT_TRUE(listed({softskf_key, acme_key}));
    refused(pubkey());

    plug("softskf", "remove");
    ASSERT_TRUE(listed({acme_key}));
    const auto acme_pubkey = pubkey();
    EXPECT_EQ(acme_pubkey.status, 200) << acme_pubkey.body.dump();
    ASSERT_TRUE(acme_pubkey.body.is_object() && acme_pubkey.body.contains("data")) << acme_pubkey.body.dump();
    EXPECT_FALSE(acme_pubkey.body["data"].value("publicKey", "").empty()) << acme_pubkey.body.dump();

    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

// Beside the demo token, a vendor's library that crashes in its device-event wait: the supervisor's
// warning says where the report is kept, the restarted sidecar keeps it there and serves the demo
// key without that vendor (and runs on), and a new client tries the vendor again.
TEST(ClientSidecar, AVendorLibraryThatCrashesIsLeftOutOfTheRestartWithItsReportKept) {
    Installed installed(free_port(), Installed::Token::Demo);
    const auto bad = installed.server() / "lib" / "bad";
    fs::create_directories(bad);
    fs::copy_file(installed.server() / "lib" / "softskf" / "skf.so", bad / "skf.so");
    std::ofstream(bad / "softskf.commands") << R"({"cmd": "crash", "export": "SKF_WaitForDevEvent"})" << "\n";
    talv::test::TempDir logs("vekta-logs");
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The sidecar ends by the signal, as a release build does, not by the sanitizer's report.
    const std::map<std::string, std::optional<std::string>> environment{
        {"VEKTA_LOG_DIR", logs.path().string()}, {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":handle_segv=0"}};
    const auto kept = logs.path() / "last_crash";
    const std::string warning = "WARN talv_client::services::ws_client::sidecar vekta_server 子进程被信号 11 终止（非本程序发送），崩溃报告将由其下次启动移至 " +
                                kept.string() + "，再下一次启动时清除，请及时查看";
    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    const std::string left_out = "WARN [bad] 厂商库 " + (bad / "skf.so").string() +
                                 " 在上次运行中崩溃（exception_code=0xC0000005 signal=11 skf.so(SKF_WaitForDevEvent+0x";
    for (const char* run : {"first client", "a new client"}) {
        SCOPED_TRACE(run);
        talv::test::TempDir home;
        talv::test::ClientProgram client(installed.exe(), home.path(), environment);
        const auto first = client.wait_for_prefix(started, 1, 60s);
        ASSERT_TRUE(first);
        ASSERT_TRUE(client.wait_for_log(warning, 60s));
        ASSERT_TRUE(client.wait_for_prefix(started, 2, 60s));
        ASSERT_TRUE(client.wait_for_log(kDemoListed, 60s));
        EXPECT_EQ(api_call("GET", "/ukey/devices", "", 20s).body["data"], kDemoDevices);

        const auto dump = talv::test::read_file(kept / ("vekta_server-" + std::to_string(pid_in(*first, started)) + ".dmp"));
        EXPECT_NE(dump.find("\nlibrary=./lib/bad/skf.so\n"), std::string::npos) << dump;
        EXPECT_TRUE(fs::exists(kept / "crash.log"));
        std::string sidecar_log;
        for (const auto& entry : fs::directory_iterator(logs.path())) {
            if (entry.path().filename().string().starts_with("log.")) sidecar_log += talv::test::read_file(entry.path());
        }
        EXPECT_NE(sidecar_log.find(left_out), std::string::npos) << sidecar_log;
        // The restarted sidecar runs on.
        EXPECT_FALSE(client.wait_for_prefix(started, 3, 3s));

        ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
        EXPECT_EQ(client.wait_exit(60s), 0);
    }
}

// The client installed and run as a user has it: as nobody, who owns the install's folders and a
// home of its own (the programs stay the built ones, which nobody may read). The programs keep
// themselves from being dumped, so this user's processes cannot look into them: the client must
// still know its own sidecar and an earlier one on the port.
struct UserInstall {
    explicit UserInstall(std::uint16_t port) : port(port), installed(port, Installed::Token::Demo) {
        fs::permissions(installed.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
        for (const auto& dir : {installed.root.path(), installed.server(), installed.server() / "conf", installed.server() / "lib",
                                home.path(), run.path()}) {
            EXPECT_EQ(::chown(dir.c_str(), talv::test::kNobody, talv::test::kNobody), 0) << dir;
        }
        carry_build_libraries();
    }
    // The user's environment: folders in the home, core dumps kept by the sanitizer runtime too,
    // the copies of the project's libraries found first.
    std::map<std::string, std::optional<std::string>> environment() const {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        return {{"HOME", home.path().string()},
                {"XDG_RUNTIME_DIR", run.path().string()},
                {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":disable_coredump=0:handle_segv=0"},
                {"LD_LIBRARY_PATH", libraries().string()}};
    }
    fs::path libraries() const { return installed.root.path() / "libraries"; }

    // A test build's programs and the demo token load the project's shared libraries from the build
    // tree, which the other user may not reach (a clone under /root, whose mode is 0700): what they
    // load from there is copied beside them.
    void carry_build_libraries() const {
        const std::string build = fs::path(TALV_CLIENT_EXE).parent_path().parent_path().string() + "/";
        std::vector<fs::path> loaders = {installed.exe(), installed.server() / "vekta_server"};
        for (const auto& entry : fs::recursive_directory_iterator(installed.server() / "lib")) {
            if (entry.path().extension() == ".so") loaders.push_back(entry.path());
        }
        fs::create_directories(libraries());
        for (const auto& loader : loaders) {
            // "libname.so => /path/libname.so (0x...)", one line a library.
            std::istringstream listed(talv::test::run_tool("ldd " + talv::test::quoted(loader)).output);
            for (std::string line; std::getline(listed, line);) {
                const auto from = line.find("=> ");
                const auto to = line.rfind(" (");
                if (from == std::string::npos || to == std::string::npos || to < from) continue;
                const fs::path library = line.substr(from + 3, to - from - 3);
                if (library.string().rfind(build, 0) != 0) continue;
                fs::copy_file(library, libraries() / library.filename(), fs::copy_options::skip_existing);
            }
        }
    }
    talv::test::OtherUserLaunch launch(mode_t mask) const { return {installed.root.path().string(), mask}; }
    // The sidecar's log folder when nothing moves it.
    fs::path sidecar_logs() const { return home.path() / "data" / "com.talv.qzrclient" / "vekta_server"; }

    std::uint16_t port;
    Installed installed;
    talv::test::TempDir home{"user-home"};
    talv::test::TempDir run{"user-run"};
};

// What a crash of a process running in `dir` would leave there, when the system writes cores as
// files relative to the crashing process (a core handler program or a folder of its own: nothing).
std::vector<std::string> cores_in(const fs::path& dir) {
    std::string pattern = talv::test::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) return {};
    pattern = pattern.substr(0, pattern.find_first_of("%\n"));
    std::vector<std::string> cores;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(pattern, 0) == 0) cores.push_back(name);
    }
    return cores;
}

// A process that keeps itself from being dumped has its /proc entries owned by root (all but the
// folder /proc/<pid> itself).
bool undumpable(std::uint32_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &st) == 0 && st.st_uid == 0;
}

std::string user_request(const std::string& target) {
    talv::test::OtherUserPeer peer(talv::startup::kApiPort,
                                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 20s);
    return peer.finish().received;
}

// Under umask 000, every folder the programs made in the home is 0700 and no file is open to
// others beyond reading the two files that register the URL scheme.
void expect_private_modes(const fs::path& home) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const auto mode = st.st_mode & 07777;
        const auto name = entry.path().filename().string();
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(mode, 0700u) << entry.path() << " mode " << std::oct << mode;
        } else if (name == "talv-client.desktop" || name == "mimeapps.list") {
            EXPECT_EQ(mode, 0644u) << entry.path() << " mode " << std::oct << mode;
        } else if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(mode & 0077u, 0u) << entry.path() << " mode " << std::oct << mode;
        }
    }
}

TEST(ClientSidecar, AsAUserWithCoreDumpsAllowedNeitherProgramLeavesACoreAndTheUsbKeyRoadWorks) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    UserInstall user(free_port());
    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    talv::test::ClientProgram client(user.installed.exe(), user.home.path(), user.environment(), {}, {}, nullptr,
                                     user.launch(0));
    auto line = client.wait_for_prefix(started, 1, 60s);
    ASSERT_TRUE(line);
    const auto sidecar = pid_in(*line, started);
    // The link's check finds its own child although it cannot look at the child's descriptors.
    ASSERT_TRUE(client.wait_for_log(kDemoListed, 60s));
    EXPECT_NE(user_request("/ukey/devices").find(R"("deviceName":"SoftSKF Demo")"), std::string::npos);
    EXPECT_TRUE(undumpable(static_cast<std::uint32_t>(client.pid())));
    EXPECT_TRUE(undumpable(sidecar));
    expect_private_modes(user.home.path());

    // The sidecar's own report is written, and no core.
    ASSERT_EQ(::kill(static_cast<pid_t>(sidecar), SIGSEGV), 0);
    const auto crash_log = user.sidecar_logs() / "crash.log";
    const auto dump = user.sidecar_logs() / ("vekta_server-" + std::to_string(sidecar) + ".dmp");
    std::string report;
    talv::test::wait_until([&] { return !(report = talv::test::read_file(crash_log)).empty(); }, 10s);
    EXPECT_EQ(report, "native crash: exception_code=0xC0000005 pid=" + std::to_string(sidecar) + "\n");
    for (const auto& file : {crash_log, dump}) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    ASSERT_TRUE(client.wait_for_prefix("WARN talv_client::services::ws_client::sidecar vekta_server 子进程意外退出: signal: 11 (SIGSEGV)", 1, 30s));
    EXPECT_EQ(cores_in(user.installed.server()), std::vector<std::string>{});
    // Supervised on: restarted, and the link finds the new child too.
    ASSERT_TRUE(client.wait_for_prefix(started, 2, 60s));
    ASSERT_TRUE(client.wait_for_count(kDemoListed, 2, 60s));

    ASSERT_EQ(::kill(client.pid(), SIGABRT), 0);
    EXPECT_EQ(client.wait_exit(60s), 128 + SIGABRT);
    EXPECT_EQ(cores_in(user.installed.root.path()), std::vector<std::string>{});
}

// An earlier sidecar of this user holds the port (its client was killed outright): the client
// cannot see which process it is, asks it to stop, and serves through a sidecar of its own. A
// mimeapps.list that is a link (a dotfile manager's) stays one.
TEST(ClientSidecar, AsAUserAnEarlierSidecarNobodyCanLookIntoIsReclaimed) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    UserInstall user(free_port());
    const auto config = user.home.path() / "config";
    const auto dotfiles = user.home.path() / "dotfiles";
    ASSERT_TRUE(talv::test::as_other_user([config = config.string(), dotfiles = dotfiles.string()] {
        const std::string list = dotfiles + "/mimeapps.list";
        const std::string text = "[Default Applications]\ntext/html=firefox.desktop\n";
        if (::mkdir(config.c_str(), 0700) != 0 || ::mkdir(dotfiles.c_str(), 0700) != 0) return false;
        const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return written && ::symlink("../dotfiles/mimeapps.list", (config + "/mimeapps.list").c_str()) == 0;
    }));

    // Started as the client starts it: from its folder, with the user's environment.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    for (const auto& [key, value] : user.environment()) variables[key] = *value;
    variables["XDG_DATA_HOME"] = (user.home.path() / "data").string();
    std::vector<std::string> environment;
    for (const auto& [key, value] : variables) environment.push_back(key + "=" + value);
    const pid_t earlier = talv::test::spawn_as_other_user((user.installed.server() / "vekta_server").string(), environment,
                                                          {user.installed.server().string(), 022});
    ASSERT_GT(earlier, 0);
    struct Reaped {
        pid_t pid;
        int status = -1;
        bool ended(std::chrono::seconds limit) {
            if (!talv::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return false;
            pid = -1;
            return true;
        }
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{earlier};
    talv::test::wait_until([&] { return !talv::utils::port_listeners(user.port).empty(); }, 30s);
    ASSERT_FALSE(talv::utils::port_listeners(user.port).empty());

    const std::string started = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
    talv::test::ClientProgram client(user.installed.exe(), user.home.path(), user.environment(), {}, {}, nullptr,
                                     user.launch(022));
    ASSERT_TRUE(client.wait_for_log(kDemoListed, 60s));
    const std::string sidecar_target = "talv_client::services::ws_client::sidecar 端口 " + std::to_string(user.port);
    EXPECT_TRUE(client.has_log("WARN " + sidecar_target + " 被本用户不可查看的进程占用，尝试优雅关闭"));
    EXPECT_TRUE(client.has_log("INFO " + sidecar_target + " 占用进程经 shutdown 优雅退出"));
    ASSERT_TRUE(reaped.ended(10s));
    EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0) << reaped.status;
    auto line = client.wait_for_prefix(started, 1, 10s);
    ASSERT_TRUE(line);
    const auto sidecar = pid_in(*line, started);
    EXPECT_TRUE(undumpable(sidecar));

    EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
    EXPECT_EQ(talv::test::read_file(dotfiles / "mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/talv=talv-client.desktop\n");
    EXPECT_EQ(fs::status(dotfiles / "mimeapps.list").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A sidecar that no longer answers is still known as the client's own at exit, and terminated.
    ASSERT_EQ(::kill(static_cast<pid_t>(sidecar), SIGSTOP), 0);
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(client.has_log("INFO talv_client::utils::process 已终止进程 pid=" + std::to_string(sidecar)));
    EXPECT_TRUE(gone(sidecar));
}

TEST(ClientSidecar, WithoutServerBesideItTheBuildFolderServes) {
    talv::test::TempDir root("bare");
    place(TALV_CLIENT_EXE, root.path() / "talv_client");
    talv::test::TempDir home;
    talv::test::ClientProgram client(root.path() / "talv_client", home.path());
    // The build stages the sidecar with its default configuration.
    EXPECT_TRUE(client.wait_for_log("INFO talv_client vekta_server 端口: 8080", 60s));
    EXPECT_FALSE(client.has_log("ERROR talv_client 无法定位 server 目录"));
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

TEST(ClientSidecar, SidecarFolderIsLookedForBesideTheProgramThenInTheBuildFolder) {
    struct Case {
        const char* name;
        const char* beside;  // the kind of entry named server beside the program, or none
        bool program_dir_known;
        bool built_has_server;
        const char* found;  // "beside", "built" or none
    };
    const Case cases[] = {
        {"both: beside wins", "dir", true, true, "beside"},
        {"only the build folder", nullptr, true, true, "built"},
        {"program's folder unknown", "dir", false, true, "built"},
        {"a plain file counts", "file", true, false, "beside"},
        {"a dangling link counts", "link", true, false, "beside"},
        {"neither", nullptr, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir beside("beside"), built("built");
        const std::string kind = c.beside ? c.beside : "";
        if (kind == "dir") fs::create_directory(beside.path() / "server");
        if (kind == "file") std::ofstream(beside.path() / "server") << "x";
        if (kind == "link") fs::create_symlink(beside.path() / "absent", beside.path() / "server");
        if (c.built_has_server) fs::create_directory(built.path() / "server");
        talv::startup::SidecarSearch search{std::nullopt, built.path()};
        if (c.program_dir_known) search.executable_dir = beside.path();
        const auto found = talv::startup::locate_sidecar_dir(search);
        if (c.found == nullptr) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, (std::string(c.found) == "beside" ? beside.path() : built.path()) / "server");
        }
    }
}

// The real start-up in a child process of its own (it installs the process's logging and signal
// handlers), with neither place holding server/.
TEST(ClientSidecar, WithoutAnyServerFolderStartUpEndsWithTheErrorLine) {
    talv::test::TempDir home, beside("beside"), built("built");
    const auto ended = talv::test::start_up_in_child(home.path(), [&] {
        auto hooks = talv::startup::headless_hooks();
        hooks.sidecar_search = talv::startup::SidecarSearch{beside.path(), built.path()};
        talv::startup::run_client(hooks);
        return 0;
    });
    if (!ended) FAIL() << "start-up did not end";
    const int status = *ended;
    // run_client returned (the program then ends with exit code 0).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto messages = talv::test::client_log_messages(home.path());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "ERROR talv_client 无法定位 server 目录");
    for (const auto& message : messages) EXPECT_EQ(message.find("vekta_server"), std::string::npos) << message;
}

const std::string kStarted = "INFO talv_client::services::ws_client::sidecar vekta_server 已启动 (pid=";
const std::string kConnected = "INFO talv_client::services::ws_client::connection 刷新已建会话设备完成: inserted=false, devices=[]";

// Everything the sidecar's log files in `dir` hold.
std::string sidecar_log_text(const fs::path& dir) {
    std::string text;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(dir, ec)) {
        std::ifstream in(file.path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

// However the client ends, its sidecar does not outlive it. A signal the client can act on (the
// terminal it was started from closing, Ctrl-C) ends it through its shutdown, which stops the
// sidecar, with exit code 0; one that ends it outright (kill -9, a crash) reaches the sidecar as
// SIGTERM, on which it ends in order as on its own shutdown.
TEST(ClientSidecar, TheSidecarEndsWithItsClientWhicheverSignalEndsIt) {
    struct Case {
        const char* name;
        int signal_number;
        bool through_the_shutdown;
    };
    const Case cases[] = {
        {"hang-up", SIGHUP, true},
        {"interrupt", SIGINT, true},
        {"kill -9", SIGKILL, false},
        {"crash", SIGSEGV, false},
        {"abort", SIGABRT, false},
    };
    // The crashes leave no core files; a crash ends by its signal, as without the sanitizer.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit no_core{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":handle_segv=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed(free_port(), Installed::Token::None, 2);
        talv::test::TempDir home, logs("sidecar-logs");
        talv::test::ClientProgram client(installed.exe(), home.path(),
                                         {{"VEKTA_LOG_DIR", logs.path().string()}, {"ASAN_OPTIONS", asan_options}});
        const auto line = client.wait_for_prefix(kStarted, 1, 60s);
        ASSERT_TRUE(line);
        const auto sidecar = pid_in(*line, kStarted);
        ASSERT_TRUE(client.wait_for_log(kConnected, 60s));

        ASSERT_EQ(::kill(client.pid(), c.signal_number), 0);
        const int status = client.wait_exit(60s);
        ASSERT_NE(status, -1) << "the client did not end";
        EXPECT_TRUE(gone(sidecar)) << "the sidecar outlived its client";
        if (c.through_the_shutdown) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(client.has_log("INFO talv_client vekta_server shutdown 请求成功，等待进程退出 pid=" + std::to_string(sidecar)));
            EXPECT_TRUE(client.has_log("INFO talv_client TALVClient 已退出"));
        } else {
            const auto text = sidecar_log_text(logs.path());
            EXPECT_NE(text.find(" INFO 收到信号 15，触发服务优雅关闭\n"), std::string::npos) << text;
            // Which of the ordered end's later lines come out is a race (the dying client's socket
            // closes before the kernel signals its children; the device threads are not joined).
        }
        EXPECT_EQ(installed.running_from_server(), std::vector<std::uint32_t>{});
    }
    ::setrlimit(RLIMIT_CORE, &core);
}

// Ctrl-C in the terminal that runs ./run.sh, which replaces its shell with the client, reaches the
// terminal's whole foreground process group. The sidecar is not in it: the client alone hears it,
// ends in order with its sidecar, and logs no fault of the sidecar's.
TEST(ClientSidecar, CtrlCInTheTerminalOfRunShEndsBothInOrderWithoutAFault) {
    Installed installed(free_port(), Installed::Token::None, 2);
    talv::test::TempDir home, logs("sidecar-logs");
    // A job of its own, as a terminal's shell starts one; `exec` as run.sh does.
    talv::test::ClientProgram client(installed.exe(), home.path(), {{"VEKTA_LOG_DIR", logs.path().string()}}, {},
                                     {"setsid", "bash", "-c", "exec \"$0\""});
    const auto line = client.wait_for_prefix(kStarted, 1, 60s);
    ASSERT_TRUE(line);
    const auto sidecar = pid_in(*line, kStarted);
    ASSERT_TRUE(client.wait_for_log(kConnected, 60s));
    ASSERT_EQ(::getpgid(client.pid()), client.pid());

    ASSERT_EQ(::kill(-client.pid(), SIGINT), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(gone(sidecar)) << "the sidecar outlived its client";
    EXPECT_TRUE(client.has_log("INFO talv_client vekta_server shutdown 请求成功，等待进程退出 pid=" + std::to_string(sidecar)));
    EXPECT_TRUE(client.has_log("INFO talv_client TALVClient 已退出"));
    for (const auto& message : client.log_messages()) {
        EXPECT_EQ(message.find("意外退出"), std::string::npos) << message;
        EXPECT_EQ(message.find("后重启"), std::string::npos) << message;
    }
    // Whether the sidecar ended on the signal before the client's shutdown reached it is a race
    // that a slower build often wins; that the signal reached it at all is not.
    const auto text = sidecar_log_text(logs.path());
    EXPECT_EQ(text.find("收到信号 2"), std::string::npos) << text;
}

// Another user's program holding an address of the API bound without listening (no TCP table
// shows it, so the port check passes) would take that address up once the client served the other
// one alone, and answer the pages there. The client serves neither: it ends through its shutdown,
// with its sidecar, with the address and the cause in its last error line and exit code 1.
TEST(ClientSidecar, AnApiAddressAnotherUserHoldsEndsTheClientWithItsSidecar) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    using To = talv::test::LoopbackRoad::To;
    for (const auto on : {To::Ipv4, To::Ipv6}) {
        const std::string address = on == To::Ipv4 ? "127.0.0.1:10580" : "[::1]:10580";
        SCOPED_TRACE(address);
        if (on == To::Ipv6 && !talv::test::ipv6_loopback_available()) continue;
        using Squatter = talv::test::OtherUserListener;
        Squatter squatter(talv::startup::kApiPort, on, Squatter::Holds::BoundOnly, Squatter::Network::OwnNew);
        ASSERT_TRUE(squatter.holding());
        const auto network = squatter.network();
        Installed installed(free_port());
        talv::test::TempDir home;
        talv::test::ClientProgram client(installed.exe(), home.path(), {}, {}, {},
                                         [&network] { return talv::test::join_network(network.c_str()); });
        EXPECT_EQ(client.wait_exit(60s), 1);
        EXPECT_TRUE(client.has_log("ERROR talv_client::api_server 绑定 " + address + " 失败: Address already in use，本实例退出"));
        EXPECT_TRUE(client.has_log("INFO talv_client 优雅关闭完成"));
        EXPECT_TRUE(talv::test::wait_until([&] { return installed.running_from_server().empty(); }, 10s))
            << "a sidecar outlived its client";
    }
}

// Some launchers start a program with descriptors 0-2 closed. Both programs put /dev/null there
// before anything else can take them: the instance lock, the event loops' descriptors and the
// log files are elsewhere, and no console line lands in any of them.
TEST(ClientSidecar, StartedWithoutStandardStreamsBothProgramsHoldDevNullThere) {
    Installed installed(free_port());
    talv::test::TempDir home;
    talv::test::ClientProgram client(installed.exe(), home.path(), {}, [](posix_spawn_file_actions_t* actions) {
        for (const int fd : {0, 1, 2}) posix_spawn_file_actions_addclose(actions, fd);
    });
    const auto line = client.wait_for_prefix(kStarted, 1, 60s);
    ASSERT_TRUE(line);
    const auto sidecar = pid_in(*line, kStarted);
    ASSERT_TRUE(client.wait_for_log(kConnected, 60s));

    // Only root may look at the descriptors of processes that keep themselves from being dumped;
    // for any user the lock below stays empty.
    for (const auto pid : {static_cast<std::uint32_t>(client.pid()), sidecar}) {
        if (::geteuid() != 0) break;
        for (const int fd : {0, 1, 2}) {
            SCOPED_TRACE("pid " + std::to_string(pid) + " fd " + std::to_string(fd));
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec), "/dev/null");
        }
    }
    const auto lock = home.path() / "runtime/talv-client/instance.lock";
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);

    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(gone(sidecar));
}

// `talv_client 2>&1 | head -n 3`: once the reader has gone, the console's lines are lost and
// nothing else; the client runs on, logs to its file and ends in order.
TEST(ClientSidecar, AConsoleWhoseReaderHasGoneCostsOnlyItsLines) {
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    Installed installed(free_port());
    talv::test::TempDir home;
    talv::test::ClientProgram client(installed.exe(), home.path(), {}, [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_adddup2(actions, console[1], 1);
        posix_spawn_file_actions_adddup2(actions, console[1], 2);
    });
    ::close(console[1]);
    std::string head;
    for (char c = 0; std::count(head.begin(), head.end(), '\n') < 3;) {
        pollfd ready{console[0], POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "no console lines";
        ASSERT_EQ(::read(console[0], &c, 1), 1);
        head += c;
    }
    ::close(console[0]);
    const auto line = client.wait_for_prefix(kStarted, 1, 60s);
    ASSERT_TRUE(line);
    const auto sidecar = pid_in(*line, kStarted);
    ASSERT_TRUE(client.wait_for_log(kConnected, 60s));

    // Every line from here on meets the closed pipe.
    EXPECT_EQ(api_get("/version")["code"], 200);
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(client.has_log("INFO talv_client TALVClient 已退出"));
    EXPECT_TRUE(gone(sidecar));
}

}  // namespace
