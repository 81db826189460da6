/*
 * Starts the real server as a child process for nearly every test here and judges it from outside,
 * by its exit code, standard error, log file, listening port and WebSocket answers. The usual path
 * is to write a configuration into the fixture's temporary directory, start a ServerChild there,
 * wait for a log line or a port, then ask for the shutdown or send a signal and check what wait()
 * returns. The configuration has to be on disk before the child starts. Scenarios that share one
 * test body also share its directories, so several loops clear the logs or the conf folder first,
 * lest an earlier run's traces answer for the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <logging/period_file.hpp>
#include <nlohmann/json.hpp>
#include <platform/listener_notice.hpp>
#include <platform/tcp_table.hpp>
#include <testing/confinement.hpp>
#include <testing/loopback_road.hpp>
#include <testing/many_connections.hpp>
#include <testing/other_user.hpp>
#include <testing/temp_env.hpp>
#include <testing/tls_identity.hpp>
#include <testing/tools.hpp>
#include <testing/ws_client.hpp>

#include "child.hpp"
#include "fixture.hpp"
#include "server/startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talv::server::test::ServerChild;
using talv::server::test::Startup;
using talv::server::test::listening_port;
using talv::test::TempDir;
using talv::test::WsTestClient;

// Calls the argument parser directly, with no child process. The rule is that the first "--config"
// wins and the word after it is the path; with no such word the default path stands.
TEST(CommandLine, ConfigPath) {
    using talv::server::config_path_from_args;
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    // The program name counts as the first word. In the fifth row the flag at index 1 takes
    // "a.toml" and the second flag is never reached; in the last row the flag at index 2 takes the
    // word after it, though that is itself "--config".
    const Case kCases[] = {
        {{"vekta_server"}, "conf/config.toml"},
        {{"vekta_server", "--config", "other.toml"}, "other.toml"},
        {{"vekta_server", "--config"}, "conf/config.toml"},
        {{"vekta_server", "--config=other.toml"}, "conf/config.toml"},
        {{"vekta_server", "--config", "a.toml", "--config", "b.toml"}, "a.toml"},
        {{"vekta_server", "x", "--config", "--config"}, "--config"},
    };
    // The joined arguments in the message tell which row failed, since the rows have no names.
    for (const auto& c : kCases) EXPECT_EQ(config_path_from_args(c.args), c.path) << fmt::format("{}", fmt::join(c.args, " "));
}

// The log's path is itself part of the configuration, so a start that cannot read one has only
// standard error to report on. The default path gets a hint about creating the file, while a file
// named by "--config" is quoted in the message instead.
TEST_F(Startup, ConfigurationFailuresOnStandardError) {
    struct Case {
        std::string name;
        // The arguments after the program name; the child gets them as they stand here.
        std::vector<std::string> args;
        std::string file, text;  // written first when set
        std::string expected;    // exact standard error; "..." ends a prefix
    };
    const Case kCases[] = {
        {"default missing", {}, "", "",
         "无法加载配置文件: No such file or directory\n请创建 conf/config.toml 或使用 --config 指定配置文件路径\n"},
        {"equals form is ignored", {"--config=other.toml"}, "", "",
         "无法加载配置文件: No such file or directory\n请创建 conf/config.toml 或使用 --config 指定配置文件路径\n"},
        {"named file missing", {"--config", "other.toml"}, "", "", "无法加载配置文件 'other.toml': No such file or directory\n"},
        {"default with a TOML error", {}, "conf/config.toml", "[server\n",
         "无法加载配置文件 'conf/config.toml': TOML parse error at line 1, column ..."},
        {"missing table", {"--config", "c.toml"}, "c.toml", "[server]\n", "无法加载配置文件 'c.toml': missing field `log`\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The fourth row writes conf/config.toml, so each row begins without that folder.
        // Otherwise a row that expects the default file to be missing would depend on its place in
        // the table.
        fs::remove_all(m_dir / "conf");
        if (!c.file.empty()) write_config(c.text, c.file);
        ServerChild child(m_dir.path(), c.args);
        EXPECT_EQ(child.wait(), 1);
        // A trailing "..." is cut off (three characters) and the rest is compared as a prefix.
        // That leaves the TOML parser free in the column number and wording that follow.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(child.standard_error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << child.standard_error();
        } else {
            // Full equality also proves that nothing else is written to standard error before the
            // exit.
            EXPECT_EQ(child.standard_error(), c.expected);
        }
    }
}

// One whole life of the server: start, a refused request, an unknown one, then the confirmed
// shutdown, all on the same connection, so neither error may close it.
TEST_F(Startup, ServesOnPortZeroAndShutsDownOnConfirmedRequest) {
    fs::create_directories(m_logs);
    // A panic.log left by an earlier run has to be gone once the server is up, so that a panic.log
    // found later belongs to the current run.
    std::ofstream(m_logs / "panic.log") << "previous run";
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {});
    // The line shows the configured port, 0, and not the one the kernel picked. It therefore tells
    // only that the server is up; the real port has to come from listening_port.
    ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ws://127.0.0.1:0/ws（仅本机）\n"));
    EXPECT_FALSE(fs::exists(m_logs / "panic.log"));
    const auto text = log_text();
    // This checks presence as well as order: if the first line were missing, find would give npos,
    // the largest value, and the comparison would fail.
    EXPECT_LT(text.find(" INFO vekta_server 启动中...\n"), text.find("WS 服务器启动"));

    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    auto client = WsTestClient::connect(*port);
    ASSERT_TRUE(client.has_value()) << client.error();
    // The confirmation is the string "true" here, not the boolean. It must be refused, and the
    // server must go on serving.
    auto refused = (*client)->request(R"({"id":"1","op":"shutdown","params":{"confirm":"true"}})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data,
              R"({"id":"1","op":"shutdown","ok":false,"error":{"code":"INVALID_PARAMETER","message":"关闭服务需要 confirm=true 确认"}})");
    // An operation the server does not know gets an error answer, on a connection that stays
    // usable for the next request.
    auto other = (*client)->request(R"({"id":"2","op":"disconnect_device"})");
    ASSERT_TRUE(other);
    EXPECT_NE(other->data.find("PROTO_INVALID_OP"), std::string::npos);
    // The answer is checked before the exit code: the client that asks for the stop must still get
    // its reply before the connections go down.
    auto done = (*client)->request(R"({"id":"3","op":"shutdown","params":{"confirm":true}})");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, R"({"id":"3","op":"shutdown","ok":true,"data":{"shutting_down":true}})");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(log_text().find(" INFO 收到 shutdown 请求，触发服务优雅关闭\n"), std::string::npos);
}

// Every road to the end is the same orderly stop, and prompt: a silent TCP connection (no upgrade
// request yet) does not hold it up, the idle WebSocket client is told, the log is written out,
// and the exit code is 0.
TEST_F(Startup, ShutdownRequestAndTerminationSignalsEndPromptly) {
    struct Case {
        std::string name;
        int signal_number;  // 0: the protocol's shutdown request
        std::string line;
    };
    // The number in each expected log line is the signal's own: 15 for SIGTERM, 2 for SIGINT, 1
    // for SIGHUP. The first row leaves signal_number at 0 and takes the protocol's road instead.
    const Case kCases[] = {
        {"shutdown request", 0, " INFO 收到 shutdown 请求，触发服务优雅关闭\n"},
        {"SIGTERM", SIGTERM, " INFO 收到信号 15，触发服务优雅关闭\n"},
        {"SIGINT", SIGINT, " INFO 收到信号 2，触发服务优雅关闭\n"},
        {"SIGHUP", SIGHUP, " INFO 收到信号 1，触发服务优雅关闭\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this the wait below would be satisfied by the previous row's start line, before
        // the new child has come up.
        fs::remove_all(m_logs);
        write_config(serving_config(0));
        ServerChild child(m_dir.path(), {});
        ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: "));
        const auto port = listening_port(child);
        ASSERT_TRUE(port);

        // A plain socket that connects and never sends a byte, so the server is left waiting for
        // an upgrade request.
        const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this connect from the listening queue, so success does not yet mean
        // that the server has accepted it. The order of the two connections below settles that.
        ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Accepted after the silent connection, so that one waits for its request by now.
        auto idle = WsTestClient::connect(*port);
        ASSERT_TRUE(idle.has_value()) << idle.error();
        ASSERT_TRUE(wait_for_log(" INFO 新的 WS 连接\n"));

        // The shutdown is asked for on a third connection. The idle client then has no request of
        // its own under way when the stop reaches it.
        if (c.signal_number == 0) {
            auto asking = WsTestClient::connect(*port);
            ASSERT_TRUE(asking.has_value()) << asking.error();
            auto done = (*asking)->request(R"({"id":"s","op":"shutdown","params":{"confirm":true}})");
            ASSERT_TRUE(done);
            EXPECT_EQ(done->data, R"({"id":"s","op":"shutdown","ok":true,"data":{"shutting_down":true}})");
        } else {
            ASSERT_EQ(::kill(child.pid(), c.signal_number), 0);
        }
        // Not the 30 s that the silent connection's upgrade limit would take.
        EXPECT_EQ(child.wait(1s), 0);
        // The log is read only after the child has ended, so a line absent here was never written
        // out, not merely late.
        const auto text = log_text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find(" INFO 收到服务关闭信号，断开 WS 连接\n"), std::string::npos) << text;
        ::close(silent);
    }
}

// A launcher may leave descriptors 0-2 closed, or the console may be a pipe whose reader has gone
// (`vekta_server | head -n 3`): either costs only the console's lines. The closed ones are
// /dev/null, not the runtime's or the log's descriptors; the server serves and ends in order.
TEST_F(Startup, ClosedOrUnwritableConsoleCostsOnlyItsLines) {
    struct Case {
        std::string name;
        ServerChild::Console console;
    };
    const Case kCases[] = {{"descriptors 0-2 closed", ServerChild::Console::Closed},
                           {"console reader gone", ServerChild::Console::ReaderGone}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The start line waited for below must come from this child, not from the row before it.
        fs::remove_all(m_logs);
        // To the console as well as the file: every console line meets the closed pipe.
        write_config(serving_config(0) + "mode = 2\n");
        ServerChild child(m_dir.path(), {}, c.console);
        ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ")) << log_text();
        ASSERT_TRUE(listening_port(child));
        // Only root may look at the descriptors of a process that keeps itself from being dumped.
        if (c.console == ServerChild::Console::Closed && ::geteuid() == 0) {
            for (const int fd : {0, 1, 2}) {
                // With an error code read_symlink gives an empty path instead of throwing, so a
                // descriptor that is not there shows up as a failed comparison for that number.
                std::error_code ec;
                EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", child.pid(), fd), ec), "/dev/null") << fd;
            }
        }
        // Ending by signal shows that the lost console does not disturb the orderly stop either:
        // exit code 0, and the signal's line still reaches the log file.
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_NE(log_text().find(" INFO 收到信号 15，触发服务优雅关闭\n"), std::string::npos) << log_text();
    }
}

// Three starts in turn: a library directory that cannot be read, one with no drivers, and one with
// two. Only the first ends the server; having no driver at all is a normal start.
TEST_F(Startup, VendorLibraries) {
    {
        // lib_dir names a regular file here, so it cannot be listed as a directory and loading
        // fails. The log is already open by then, which is why the error is looked for there and
        // not on standard error.
        std::ofstream(m_dir / "not-a-dir") << "x";
        // Written out by hand because this start needs a lib_dir of its own.
        write_config(fmt::format("[server]\nport = 0\nlib_dir = \"{}\"\n[log]\npath = \"{}\"\nlevel = 2\n", (m_dir / "not-a-dir").string(),
                                 m_logs.string()));
        ServerChild child(m_dir.path(), {});
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(log_text().find(" ERROR 加载厂商驱动失败: "), std::string::npos) << log_text();
    }
    // Runs one server from start to shutdown and returns its get_vendors answer, or a null JSON
    // value when there is no port, client or answer. It uses EXPECT and early returns because
    // ASSERT can only be used in a function that returns void.
    const auto serve_and_list = [&](const std::string& loaded_line) {
        // Each call starts with an empty log, so loaded_line can only come from this child.
        fs::remove_all(m_logs);
        write_config(serving_config(0));
        ServerChild child(m_dir.path(), {});
        EXPECT_TRUE(wait_for_log(" INFO WS 服务器启动: "));
        EXPECT_NE(log_text().find(loaded_line), std::string::npos) << log_text();
        const auto port = listening_port(child);
        if (!port) return nlohmann::json();
        auto client = WsTestClient::connect(*port);
        if (!client) return nlohmann::json();
        // The answer is kept until the server has been shut down and has exited, so the exit code
        // is checked whether or not the vendors came back.
        auto vendors = (*client)->request(R"({"id":"1","op":"get_vendors"})");
        (*client)->request(R"({"id":"2","op":"shutdown","params":{"confirm":true}})");
        EXPECT_EQ(child.wait(), 0);
        return vendors ? nlohmann::json::parse(vendors->data) : nlohmann::json();
    };
    EXPECT_EQ(serve_and_list(" INFO 已加载 0 个厂商驱动: []\n"), nlohmann::json::parse(R"({"id":"1","op":"get_vendors","ok":true,"data":{"vendors":[]}})"));

    // A vendor's name is the name of the folder that holds its skf.so. Two copies of the same
    // library therefore count as two vendors.
    for (const auto* vendor : {"longmai", "excelsecu"}) {
        fs::create_directories(m_lib / vendor);
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / vendor / "skf.so");
    }
    std::vector<std::string> listed;  // the directory listing's order, as the loader walks it
    for (const auto& entry : fs::directory_iterator(m_lib)) listed.push_back(entry.path().filename().string());
    // The log line lists the drivers in the order the directory yields them, which the file system
    // decides. The expected text is therefore built from a listing made here, after both folders
    // exist.
    auto answer = serve_and_list(fmt::format(" INFO 已加载 2 个厂商驱动: [\"{}\", \"{}\"]\n", listed[0], listed[1]));
    auto vendors = answer["data"]["vendors"].get<std::vector<std::string>>();
    // The answer's order is left open, so both sides are compared sorted.
    std::sort(vendors.begin(), vendors.end());
    EXPECT_EQ(vendors, (std::vector<std::string>{"excelsecu", "longmai"}));
}

// A token that is already there when the server starts must get its session with no plug-in event.
// The library and its device description are therefore in place before the child runs.
TEST_F(Startup, PresentTokenGetsASessionFromTheStart) {
    fs::create_directories(m_lib / "v");
    fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / "v" / "skf.so");
    // The software token reads its devices from this file beside its library: one device with one
    // application and one container. Those three names return in the log line and in the answer
    // below.
    std::ofstream(m_lib / "v" / "softskf.json")
        << R"({"devices":[{"name":"Key A","applications":[{"name":"APP","containers":[{"name":"c"}]}]}]})";
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {});
    // The back-fill reports the token, the manager starts its thread, the thread opens its session.
    // Three threads write these lines: the session may be ready before the other two are logged.
    EXPECT_TRUE(wait_for_log(" INFO [v] 设备会话就绪: device=Key A app=APP container=Some(\"c\")")) << log_text();
    // Each line is waited for on its own, in whatever order the threads write them; one search of
    // the log at this point could come too early.
    for (const char* line : {" INFO [v] 启动补齐: 已发送 1 个设备的 Delta", " INFO [v] 快通道生产者已启动",
                             " INFO [v] 对账 spawn 设备线程: Key A"}) {
        EXPECT_TRUE(wait_for_log(line)) << line;
    }
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    auto client = WsTestClient::connect(*port);
    ASSERT_TRUE(client);
    auto listed = (*client)->request(R"({"id":"1","op":"get_connected_devices"})");
    ASSERT_TRUE(listed);
    // The whole array is compared as parsed JSON, so key order does not matter, but an extra
    // device or field would fail the test.
    EXPECT_EQ(nlohmann::json::parse(listed->data)["data"]["devices"],
              nlohmann::json::parse(R"([{"app_name":"APP","container_name":"c","device_name":"Key A","error":null,"state":"ready","vendor":"v"}])"));
    // The device thread is not waited for: the process still ends with 0.
    (*client)->request(R"({"id":"2","op":"shutdown","params":{"confirm":true}})");
    EXPECT_EQ(child.wait(), 0);
}

// The port is held by a socket of the test itself, so the conflict is certain and does not depend
// on what else runs on the machine.
TEST_F(Startup, TakenPortEndsWithItsLine) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // sin_port stays 0, so bind picks a free port and getsockname reads back which one it was. The
    // configuration can be written only after that.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The holder listens and stays open until the child has exited; closing it earlier would free
    // the port and the server could start.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    // The address holds the port in network byte order; the configuration and the expected message
    // need it in host order.
    const auto port = ntohs(address.sin_port);
    write_config(serving_config(port));
    ServerChild child(m_dir.path(), {});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(log_text().find(fmt::format("ERROR 绑定 127.0.0.1:{} 失败: Address already in use\n", port)), std::string::npos)
        << log_text();
    ::close(holder);
}

// Under the usual soft limit of 1,024 open files and a higher hard one, the sidecar takes 1,100
// WebSocket connections at once.
TEST_F(Startup, TakesMoreConnectionsThanTheUsualSoftLimitOfOpenFiles) {
    // 1,100 lies above the soft limit of 1,024, so the server can hold this many sockets only if
    // it raises its own limit towards the hard one.
    constexpr std::size_t kConnections = 1100;
    // The extra 200 leave room for the other descriptors, so a hard limit of 1,300 is asked for.
    // Where the system allows less, the test is skipped, not failed.
    if (!talv::test::hard_limit_allows(kConnections + 200)) {
        GTEST_SKIP() << "needs a hard limit above " << kConnections + 200 << " open files";
    }
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {}, ServerChild::Console::Captured, talv::test::usual_open_file_limit);
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    const talv::test::ManyConnections connections(*port, kConnections);
    // This counts connects that the kernel completed, which can include connections still in the
    // listening queue. Only the upgrade answers below show that the server took each one.
    ASSERT_EQ(connections.connected(), kConnections);
    // The requests go out only once all the connections stand, so they are open at the same time
    // and not one after another.
    connections.send_each(fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                      *port));
    EXPECT_EQ(connections.answered_with("HTTP/1.1 101 ", 30s), kConnections);
    // Running out of descriptors would show up as a failed accept, so the log must not have one,
    // even if every client was answered in the end.
    EXPECT_EQ(log_text().find("accept error"), std::string::npos) << log_text();
    // One more client on top of the 1,100, which stay open until the end of the test, shows that
    // the server still takes connections and requests.
    auto client = WsTestClient::connect(*port);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE((*client)->request(R"({"id":"1","op":"shutdown","params":{"confirm":true}})"));
    EXPECT_EQ(child.wait(), 0);
}

// Every loopback road a program of this user takes reaches the endpoint, whichever way the peer's
// owner is found here, and the log says once which way that is; another user's connection is closed
// before its upgrade on every road. Where neither way works, the start says so and nothing is served.
TEST_F(Startup, ThisUsersRoadsAreServedWhicheverWayTheOwnerIsFound) {
    struct Case {
        const char* name;
        // Takes away what the row says the server must do without; null leaves the child as it is.
        std::function<bool()> confine;
        std::string way_line;
        bool served;
    };
    // Shared by the last two rows: a warning when the TCP tables can still take over, and part of
    // the error when they cannot.
    const std::string refused = "socket 诊断接口不可用（socket）: Address family not supported by protocol";
    // In the last row both confinements must succeed, and the second is tried only after the
    // first. The server still starts and listens in that case, but closes each connection
    // unanswered, hence served is false.
    const Case cases[] = {
        {"socket diagnostics", nullptr, " INFO 对端所属用户经 socket 诊断接口（sock_diag）确定\n", true},
        {"socket diagnostics refused", talv::test::refuse_netlink_sockets,
         " WARN " + refused + "，对端所属用户改由 /proc/net/tcp 与 /proc/net/tcp6 确定\n", true},
        {"neither way", [] { return talv::test::hide_tcp_tables() && talv::test::refuse_netlink_sockets(); },
         "ERROR 无法确定连接对端所属用户（" + refused + "；无法读取 TCP 表: /proc/net/tcp: No such file or directory），任何连接都将被拒绝\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hiding the tables is not possible everywhere. Only the row that needs it is left out;
        // the other two still run.
        if (!c.served && !talv::test::can_hide_tcp_tables()) continue;
        write_config(serving_config(0));
        ServerChild child(m_dir.path(), {}, ServerChild::Console::Captured, c.confine);
        ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ws://127.0.0.1:0/ws（仅本机）\n")) << child.standard_error();
        const auto port = listening_port(child);
        ASSERT_TRUE(port);
        const auto upgrade = fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                         *port);
        for (const auto& road : talv::test::kIpv4Roads) {
            SCOPED_TRACE(road.name);
            // Sends the upgrade over the given road and reads up to the blank line that ends the
            // answer's headers.
            const auto answer = talv::test::exchange_by(road, *port, upgrade, "\r\n\r\n");
            ASSERT_TRUE(answer) << std::strerror(errno);
            // "HTTP/1.1 101" is twelve characters long. A connection closed without an answer
            // gives an empty string, whose substr(0, 12) is again empty, so the refused case fits
            // the same comparison.
            EXPECT_EQ(answer->substr(0, 12), c.served ? "HTTP/1.1 101" : "");
            // Without the right to switch users only the second half of this round is dropped; the
            // next road is still tried.
            if (!talv::test::can_switch_user()) continue;
            // The same upgrade request over the same road, now sent by another user. It must be
            // closed with nothing received, also in the rows where this user is served.
            talv::test::OtherUserPeer peer(*port, upgrade, 3s, road);
            const auto outcome = peer.finish();
            EXPECT_EQ(outcome.end, talv::test::OtherUserPeer::End::Closed);
            EXPECT_EQ(outcome.received, "");
        }
        const auto text = log_text();
        std::size_t lines = 0;
        // Counts how often the line occurs. By now several connections have been handled, so a
        // line written for each of them would give more than 1.
        for (auto at = text.find(c.way_line); at != std::string::npos; at = text.find(c.way_line, at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
}

// Where another user could write into the log folder, what they plant under the sidecar's own
// names is never written through: the log file refuses to open (the start ends), a crash leaves
// the files the links point at as they were, and the dump is made anew in place of its link.
TEST_F(Startup, LinksPlantedWhereItLogsAreNeverWrittenThrough) {
    fs::create_directories(m_logs);
    const auto theirs = m_dir / "theirs";
    std::ofstream(theirs) << "kept";
    const auto now = std::chrono::system_clock::now();
    // The log's name carries the UTC hour, and the hour may turn between this line and the child's
    // start. With links for this hour and the next, the child meets one of them either way.
    for (const auto hour : {now, now + 1h}) fs::create_symlink(theirs, m_logs / ("log." + talv::logging::utc_hour(hour)));
    write_config(serving_config(0));
    {
        ServerChild child(m_dir.path(), {});
        EXPECT_EQ(child.wait(), 1);
        // This is the system's text for ELOOP, which opening a link gives when links must not be
        // followed. The log is what failed to open, so the message goes to standard error.
        EXPECT_EQ(child.standard_error(), "initializing rolling file appender failed: Too many levels of symbolic links\n");
    }
    EXPECT_EQ(talv::test::read_file(theirs), "kept");

    // The same stored time gives the same two names, so both links go and the second child can
    // open its log.
    for (const auto hour : {now, now + 1h}) fs::remove(m_logs / ("log." + talv::logging::utc_hour(hour)));
    for (const char* name : {"crash.log", "panic.log"}) fs::create_symlink(theirs, m_logs / name);
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: "));
    // The dump's name contains the process id, so its link can be planted only once the child
    // runs, and must be there before the signal.
    const auto dump = m_logs / fmt::format("vekta_server-{}.dmp", child.pid());
    fs::create_symlink(theirs, dump);
    ASSERT_EQ(::kill(child.pid(), SIGSEGV), 0);
    // No particular exit code is asked for after a crash, unlike the orderly stops elsewhere.
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(talv::test::read_file(theirs), "kept");
    // crash.log is left as the link it was. panic.log is not checked here, because a start removes
    // one that it finds.
    EXPECT_TRUE(fs::is_symlink(m_logs / "crash.log"));
    // symlink_status looks at the name itself. A plain status would follow a link left in place to
    // the regular file behind it, and the check would pass wrongly.
    const auto made = fs::symlink_status(dump);
    EXPECT_EQ(made.type(), fs::file_type::regular);
    // Readable and writable by the owner alone, since a dump can hold the process's memory.
    EXPECT_EQ(made.permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(talv::test::read_file(dump).starts_with("vekta_server crash dump\nexception_code=0xC0000005\n"));
}

// Started with a pipe named by TALV_LISTENER_NOTICE_FD (as the client starts it), the sidecar says
// there which socket it listens on: the one the system's TCP table shows for it.
TEST_F(Startup, TellsTheHandedPipeWhichSocketItListensOn) {
    // The child is handed the pipe as the client hands it (descriptor 3, named by the variable).
    const auto port = static_cast<std::uint16_t>(talv::test::free_port());
    // The port is fixed before the start, unlike in most tests here, because the table is searched
    // by port number below.
    write_config(serving_config(port));
    ServerChild child(m_dir.path(), {});
    // Read to its end, so a second message, or a pipe that never closes, would not go unnoticed.
    const std::string said = child.listener_notice(talv::server::test::kBound);  // until the sidecar closed it
    std::uint64_t listener = 0;
    // Up to 100 looks, 20 ms apart, so about two seconds in all. An inode of 0 means that the
    // socket has not been found yet.
    for (auto tries = 0; listener == 0 && tries < 100; ++tries) {
        const auto rows = platform::read_tcp_table();
        ASSERT_TRUE(rows) << rows.error();
        for (const auto& row : *rows) {
            // Connections accepted on the port have the same local port in the table, so the
            // listening state is what picks out the right row.
            if (row.state == platform::TcpState::Listen && row.local_port == port) listener = row.inode;
        }
        if (listener == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(said, fmt::format("listening {}\n", listener));
    // Without this, a search that found nothing would agree with a notice that says "listening 0".
    EXPECT_NE(listener, 0u);
}

// First four starts that must fail, then one that serves. With TLS configured, a bad certificate
// or key ends the start; the server does not fall back to plain WebSocket.
TEST_F(Startup, TlsOnlyAndItsFailures) {
    const auto identity = talv::test::make_tls_identity();
    std::ofstream(m_dir / "cert.pem") << identity.certificate_pem;
    std::ofstream(m_dir / "key.pem") << identity.pkcs8_pem;
    // A valid private key that does not belong to cert.pem. It can be read and parsed, so the
    // mismatch shows only when the two are put together.
    std::ofstream(m_dir / "foreign.pem") << identity.rsa_pkcs1_pem;
    // Builds the TLS table that serving_config adds to its text, with full paths, so the expected
    // messages can quote the same path.
    const auto tls = [&](const std::string& cert, const std::string& key) {
        return fmt::format("[server.tls]\ncert_path = \"{}\"\nkey_path = \"{}\"", (m_dir / cert).string(), (m_dir / key).string());
    };
    struct Case {
        std::string name, cert, key, line;
    };
    // The third row gives the certificate file as the key: it exists and can be read, but holds no
    // private key, which is a different message from a missing file. The last row checks only the
    // start of its line, since the cause follows it.
    const Case kCases[] = {
        {"certificate missing", "absent.pem", "key.pem",
         fmt::format("ERROR 加载证书文件 '{}' 失败: No such file or directory", (m_dir / "absent.pem").string())},
        {"key missing", "cert.pem", "absent.pem",
         fmt::format("ERROR 加载私钥文件 '{}' 失败: No such file or directory", (m_dir / "absent.pem").string())},
        {"no key in the file", "cert.pem", "cert.pem",
         fmt::format("ERROR 加载私钥文件 '{}' 失败: 未找到有效的 TLS 私钥", (m_dir / "cert.pem").string())},
        {"key of another certificate", "cert.pem", "foreign.pem", "ERROR TLS 配置错误: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_logs);
        write_config(serving_config(0, tls(c.cert, c.key)));
        ServerChild child(m_dir.path(), {});
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }

    // The failed starts left their lines in the log folder; the good start is judged on a new log.
    fs::remove_all(m_logs);
    write_config(serving_config(0, tls("cert.pem", "key.pem")));
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: wss://127.0.0.1:0/ws（仅本机, TLS）\n"));
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    // A client that speaks plain WebSocket must not get through on this port.
    EXPECT_FALSE(WsTestClient::connect(*port).has_value());
    auto client_tls = talv::test::make_client_context();
    // The same port with a TLS context succeeds, so the refusal above was due to the missing TLS
    // and not to a server that was down.
    auto client = WsTestClient::connect(*port, client_tls.get());
    ASSERT_TRUE(client.has_value()) << client.error();
    auto done = (*client)->request(R"({"id":"s","op":"shutdown","params":{"confirm":true}})");
    ASSERT_TRUE(done);
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
