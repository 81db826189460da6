#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/child_process.hpp"
#include "client_program.hpp"
#include "startup/run_client.hpp"
#include "state/pin_state.hpp"
#include "testing/confinement.hpp"
#include "testing/loopback_road.hpp"
#include "testing/many_connections.hpp"
#include "testing/other_user.hpp"
#include "testing/temp_env.hpp"
#include "utils/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Client : talv::test::ClientProgram {
    explicit Client(const std::filesystem::path& home,
                    const std::map<std::string, std::optional<std::string>>& overrides = {},
                    const std::function<bool()>& confine = nullptr)
        : ClientProgram(TALV_CLIENT_EXE, home, overrides, {}, {}, confine) {}
};

TEST(ClientProgram, StartsLogsAndStopsInOrderOnSigterm) {
    talv::test::TempDir home;
    Client client(home.path());
    ASSERT_TRUE(client.wait_for_log("INFO talv_client 后台服务已启动，GUI 启动中", 60s));
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);

    const auto messages = client.log_messages();
    const std::vector<std::string> expected_order = {
        "INFO talv_client::logging 日志系统已初始化，日志目录: " + (home.path() / "data/talv-client/logs").string(),
        "INFO talv_client TALVClient 启动中 (version 1.0.1)",
        "INFO talv_client::deep_link deep-link 注册表已写入: talv://",
        "INFO talv_client 开始优雅关闭...",
        "INFO talv_client 优雅关闭完成",
        "INFO talv_client TALVClient 已退出",
    };
    std::size_t next = 0;
    for (const auto& message : messages) {
        if (next < expected_order.size() && message == expected_order[next]) ++next;
    }
    EXPECT_EQ(next, expected_order.size()) << "first missing: " << expected_order[std::min(next, expected_order.size() - 1)];
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data/applications/talv-client.desktop"));
    // Which Public Suffix List the PIN window splits origins by, said once at start.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.starts_with("INFO talv_client::utils::origin_text 公共后缀列表: ");
                            }),
              1);
}

// Holds `fd` only in a message in flight (see leave_in_flight).
struct HiddenOwner {
    explicit HiddenOwner(int fd) : sent(talv::test::leave_in_flight(fd, pair)) {}
    ~HiddenOwner() {
        for (int end : pair) {
            if (end >= 0) ::close(end);
        }
    }
    int pair[2] = {-1, -1};
    bool sent = false;
};

// A listener of this user's on 127.0.0.1:10580 while this user's lock is free, whether the client
// may look at its process or not.
struct OwnListener {
    explicit OwnListener(bool visible) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(talv::startup::kApiPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        holding = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        if (!visible) hidden.emplace(std::exchange(fd, -1));
    }
    ~OwnListener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    bool holding = false;
    std::optional<HiddenOwner> hidden;
};

// The user's pages talk to whatever listens on the API port. Only a running client of this user (its
// instance lock held, here one started without a runtime folder, whose lock lies beside the logs)
// is an instance already running: the start ends with exit code 0. Any other program of the user
// is named, by its process id and name where the client may see them, and the start fails. Either
// way nothing is written.
TEST(ClientProgram, AProgramOfThisUserOnTheApiPortIsNamedUnlessItIsAClient) {
    const auto name = talv::test::read_lines("/proc/self/comm").at(0);
    struct Case {
        const char* name;
        enum class Holder { Visible, Hidden, ClientWithItsLockElsewhere } holder;
        int exit_code;
        std::string last_line;
    };
    const Case cases[] = {
        {"a program the client may see", Case::Holder::Visible, 1,
         fmt::format("ERROR talv_client 端口 10580 被本用户的其他程序占用（pid={}，{}），本实例退出", ::getpid(), name)},
        {"a program the client may not see", Case::Holder::Hidden, 1,
         "ERROR talv_client 端口 10580 被本用户的其他程序占用（进程不可查看），本实例退出"},
        {"a client whose lock lies beside the logs", Case::Holder::ClientWithItsLockElsewhere, 0,
         "WARN talv_client 已有实例运行（端口 10580 被占用），本实例退出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir home, first_home;
        std::optional<OwnListener> listener;
        std::optional<Client> first;
        if (c.holder == Case::Holder::ClientWithItsLockElsewhere) {
            // The same data folder (where that lock lies), a configuration folder of its own.
            first.emplace(first_home.path(), std::map<std::string, std::optional<std::string>>{
                                                 {"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
            ASSERT_TRUE(talv::test::wait_until([] { return talv::test::port_open(talv::startup::kApiPort); }, 60s));
        } else {
            listener.emplace(c.holder == Case::Holder::Visible);
            ASSERT_TRUE(listener->holding) << "port 10580 is in use";
            ASSERT_EQ(talv::utils::find_port_owner(talv::startup::kApiPort).has_value(), c.holder == Case::Holder::Visible);
        }

        Client client(home.path());
        EXPECT_EQ(client.wait_exit(60s), c.exit_code);
        const auto messages = client.log_messages();
        ASSERT_FALSE(messages.empty());
        if (first) {
            // The first client writes into the same log.
            EXPECT_TRUE(client.has_log(c.last_line));
            ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
            EXPECT_EQ(first->wait_exit(60s), 0);
        } else {
            EXPECT_EQ(messages.back(), c.last_line);
            EXPECT_FALSE(std::filesystem::exists(home.path() / "data/applications"));
        }
        EXPECT_FALSE(std::filesystem::exists(home.path() / "config/mimeapps.list"));
    }
}

// A lock file the client cannot open (here a folder in its place) costs only the guard against two
// clients started together: the port check alone lets this one on.
TEST(ClientProgram, AnUnusableInstanceLockLeavesThePortCheckToDecide) {
    talv::test::TempDir home;
    const auto lock = home.path() / "data/talv-client/instance.lock";
    std::filesystem::create_directories(lock);
    // Without a runtime folder the lock lies beside the logs.
    Client client(home.path(), {{"XDG_RUNTIME_DIR", std::nullopt}});
    ASSERT_TRUE(client.wait_for_log("INFO talv_client 后台服务已启动，GUI 启动中", 60s));
    EXPECT_TRUE(client.has_log("WARN talv_client 单实例锁不可用: " + lock.string() + ": Is a directory，仅凭端口检查"));
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

// The roads a program of this user takes to the client (127.0.0.1, and ::1 where the system has
// it) are all served, whichever way the peer's owner is found, which the log says once; another
// user's connection is closed unanswered on every one of them.
TEST(ClientProgram, EveryLoopbackRoadOfThisUserIsServedAndNoneOfAnotherUsers) {
    const std::string kVersion = "GET /version HTTP/1.1\r\nHost: localhost:10580\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::function<bool()> confine;
        std::string way_line;
    };
    const Case cases[] = {
        {"socket diagnostics", nullptr, "INFO talv_client::api_server 对端所属用户经 socket 诊断接口（sock_diag）确定"},
        {"socket diagnostics refused", talv::test::refuse_netlink_sockets,
         "WARN talv_client::api_server socket 诊断接口不可用（socket）: Address family not supported by protocol，"
         "对端所属用户改由 /proc/net/tcp 与 /proc/net/tcp6 确定"},
    };
    std::vector<talv::test::LoopbackRoad> roads(std::begin(talv::test::kIpv4Roads), std::end(talv::test::kIpv4Roads));
    const bool ipv6 = talv::test::ipv6_loopback_available();
    if (ipv6) roads.insert(roads.end(), std::begin(talv::test::kIpv6Roads), std::end(talv::test::kIpv6Roads));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir home;
        Client client(home.path(), {}, c.confine);
        // The way is found once the IPv4 listener is bound, before ::1 is.
        ASSERT_TRUE(client.wait_for_log(c.way_line, 60s));
        if (ipv6) {
            ASSERT_TRUE(client.wait_for_log("INFO talv_client::api_server 启动 API 服务，监听地址: http://[::1]:10580", 60s));
        }
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            const auto answer = talv::test::exchange_by(road, talv::startup::kApiPort, kVersion);
            ASSERT_TRUE(answer) << std::strerror(errno);
            EXPECT_EQ(answer->substr(0, 15), "HTTP/1.1 200 OK") << *answer;
            if (!talv::test::can_switch_user()) continue;
            talv::test::OtherUserPeer peer(talv::startup::kApiPort, kVersion, 3s, road);
            const auto outcome = peer.finish();
            EXPECT_EQ(outcome.end, talv::test::OtherUserPeer::End::Closed);
            EXPECT_EQ(outcome.received, "");
        }
        const auto messages = client.log_messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.way_line), 1);
        ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
        EXPECT_EQ(client.wait_exit(60s), 0);
    }
}

// Under the usual soft limit of 1,024 open files and a higher hard one, the client takes 1,100 idle
// connections of the desk's programs and still answers /version on the next one.
TEST(ClientProgram, TakesMoreConnectionsThanTheUsualSoftLimitOfOpenFiles) {
    constexpr std::size_t kIdle = 1100;
    if (!talv::test::hard_limit_allows(kIdle + 200)) GTEST_SKIP() << "needs a hard limit above " << kIdle + 200 << " open files";
    talv::test::TempDir home;
    Client client(home.path(), {}, talv::test::usual_open_file_limit);
    ASSERT_TRUE(talv::test::wait_until([] { return talv::test::port_open(talv::startup::kApiPort); }, 60s));
    const talv::test::ManyConnections idle(talv::startup::kApiPort, kIdle);
    ASSERT_EQ(idle.connected(), kIdle);
    const auto answer = talv::test::exchange_by({}, talv::startup::kApiPort,
                                                "GET /version HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer) << std::strerror(errno);
    EXPECT_EQ(answer->substr(0, 15), "HTTP/1.1 200 OK") << *answer;
    EXPECT_FALSE(client.has_log("ERROR talv_client::api_server accept error: Too many open files"));
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_EQ(client.wait_exit(60s), 0);
}

// A program of another user on the port, on either loopback address, while no client of this user
// holds the lock: this user's pages would talk to it. The client says whose it is and fails.
TEST(ClientProgram, APortHeldByAnotherUsersProgramEndsTheStartWithAnErrorNamingTheUid) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    for (const auto on : {talv::test::LoopbackRoad::To::Ipv4, talv::test::LoopbackRoad::To::Ipv6}) {
        SCOPED_TRACE(on == talv::test::LoopbackRoad::To::Ipv4 ? "127.0.0.1" : "::1");
        if (on == talv::test::LoopbackRoad::To::Ipv6 && !talv::test::ipv6_loopback_available()) continue;
        talv::test::OtherUserListener squatter(talv::startup::kApiPort, on);
        ASSERT_TRUE(squatter.holding()) << "port 10580 is in use";
        talv::test::TempDir home;
        Client client(home.path());
        EXPECT_EQ(client.wait_exit(60s), 1);
        const auto messages = client.log_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), fmt::format("ERROR talv_client 端口 10580 被其他用户的程序占用（uid={}），本实例退出",
                                               talv::test::kNobody));
        EXPECT_FALSE(std::filesystem::exists(home.path() / "data/applications"));
    }
}

// The lock is per machine: a home shared by two machines (NFS, whose locks every machine sees)
// lets each machine's client run, here the second in a network of its own with its own runtime
// folder; a second client on the same machine still finds the first one's lock, and says so.
TEST(ClientProgram, OneClientPerUserAndMachineWhateverTheHomeIsSharedWith) {
    if (!talv::test::can_make_network()) GTEST_SKIP() << talv::test::kCannotMakeNetwork;
    const std::string started = "INFO talv_client 后台服务已启动，GUI 启动中";
    talv::test::TempDir home;
    talv::test::TempDir other_machine;
    Client first(home.path());
    ASSERT_TRUE(first.wait_for_log(started, 60s));

    Client again(home.path());
    EXPECT_EQ(again.wait_exit(60s), 0);
    EXPECT_TRUE(again.has_log("WARN talv_client 已有实例运行（单实例锁 " +
                              (home.path() / "runtime/talv-client/instance.lock").string() + " 已被占用），本实例退出"));

    Client elsewhere(home.path(), {{"XDG_RUNTIME_DIR", (other_machine.path() / "runtime").string()}},
                     talv::test::enter_own_network);
    EXPECT_TRUE(elsewhere.wait_for_count(started, 2, 60s));
    EXPECT_EQ(elsewhere.wait_exit(1s), -1) << "the client of the other machine ended";
    for (auto* client : {&first, &elsewhere}) {
        ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
        EXPECT_EQ(client->wait_exit(60s), 0);
    }
}

// The sealed keys' folder or file, left where another user could read or swap them (made by that
// user, or writable by group or others), is refused at start before anything is written, as ssh
// refuses such key files; the file is not touched.
TEST(ClientProgram, ADataFolderOrDatabaseOthersCouldReplaceIsRefusedAtStart) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    namespace fs = std::filesystem;
    enum class Made { OtherUsersFolder, SharedFolder, OtherUsersFile, FileOpenToOthers };
    struct Case {
        const char* name;
        Made made;
        const char* refused;  // the path the line names, under the test's folder
        const char* reason;
    };
    const Case cases[] = {
        {"a folder another user made", Made::OtherUsersFolder, "shared/theirs", "属于其他用户 (uid 65534)"},
        {"data.db another user made 0666 in a shared folder", Made::SharedFolder, "shared", "可被组或其他用户写入 (权限 1777)"},
        {"data.db of another user in our folder", Made::OtherUsersFile, "ours/data.db", "属于其他用户 (uid 65534)"},
        {"data.db others may write", Made::FileOpenToOthers, "ours/data.db", "可被组或其他用户写入 (权限 0666)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir root("data-dir");
        const auto shared = root.path() / "shared";
        const auto ours = root.path() / "ours";
        fs::create_directory(shared);
        fs::create_directory(ours);
        // Another user may pass through to the shared folder and write there, as in /tmp.
        ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
        fs::path data_dir = ours;
        const std::string store = "SQLite format 3";
        switch (c.made) {
            case Made::OtherUsersFolder:
                data_dir = shared / "theirs";
                ASSERT_TRUE(talv::test::as_other_user([dir = data_dir.string()] { return ::mkdir(dir.c_str(), 0700) == 0; }));
                break;
            case Made::SharedFolder:
                data_dir = shared;
                ASSERT_TRUE(talv::test::as_other_user([file = (shared / "data.db").string(), &store] {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                    const bool written = fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, store.data(), store.size()) > 0;
                    if (fd >= 0) ::close(fd);
                    return written;
                }));
                break;
            case Made::OtherUsersFile:
            case Made::FileOpenToOthers:
                std::ofstream(ours / "data.db") << store;
                if (c.made == Made::OtherUsersFile) {
                    ASSERT_EQ(::chown((ours / "data.db").c_str(), talv::test::kNobody, talv::test::kNobody), 0);
                } else {
                    ASSERT_EQ(::chmod((ours / "data.db").c_str(), 0666), 0);
                }
                break;
        }
        talv::test::TempDir home;
        Client client(home.path(), {{"TALV_DATA_DIR", data_dir.string()}});
        EXPECT_EQ(client.wait_exit(60s), 1);
        const auto messages = client.log_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "ERROR talv_client 数据目录或数据库不安全，拒绝启动: " + (root.path() / c.refused).string() + " " + c.reason);
        EXPECT_FALSE(fs::exists(home.path() / "data/applications"));
        if (fs::exists(data_dir / "data.db")) {
            EXPECT_EQ(talv::test::read_file(data_dir / "data.db"), store);
        }
    }
}

// A data folder the user's group may write (0770, as a folder shared by a team is made) is refused
// like any other that is not private, and the refused start ends with exit code 1, so that a script
// or a service manager sees the failure; nothing is written.
TEST(ClientProgram, ARefusedDataFolderEndsTheStartWithExitCode1) {
    talv::test::TempDir root("data-dir");
    const auto data_dir = root.path() / "team";
    std::filesystem::create_directory(data_dir);
    ASSERT_EQ(::chmod(data_dir.c_str(), 0770), 0);
    talv::test::TempDir home;
    Client client(home.path(), {{"TALV_DATA_DIR", data_dir.string()}});
    EXPECT_EQ(client.wait_exit(60s), 1);
    const auto messages = client.log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "ERROR talv_client 数据目录或数据库不安全，拒绝启动: " + data_dir.string() + " 可被组或其他用户写入 (权限 0770)");
    EXPECT_FALSE(std::filesystem::exists(data_dir / "data.db"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data/applications"));
}

// ./run.sh with what it builds and installs stood in for: only its check of the demo token's
// runtime folder runs. Another user may have put a link or a folder of their own at
// $XDG_RUNTIME_DIR/talv-softskf-<uid> first: the client is not started then.
TEST(RunScript, RefusesARuntimeFolderThatIsALinkOrAnotherUsers) {
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    namespace fs = std::filesystem;
    enum class Found { Nothing, OwnFolder, LinkOfAnotherUser, OwnLink, OtherUsersFolder };
    struct Case {
        const char* name;
        Found found;
        const char* refusal;  // what run.sh says after the folder's path; none: the client starts
    };
    const Case cases[] = {
        {"nothing there", Found::Nothing, nullptr},
        {"a folder of our own", Found::OwnFolder, nullptr},
        {"another user's link to a folder of ours", Found::LinkOfAnotherUser, " is a symbolic link"},
        {"a link of ours", Found::OwnLink, " is a symbolic link"},
        {"another user's folder", Found::OtherUsersFolder, " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir tree("run-sh");
        fs::copy_file(fs::path(TALV_SOURCE_DIR) / "run.sh", tree / "run.sh");
        const auto stand_in = [&](const fs::path& file, const std::string& body) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
            fs::permissions(file, fs::perms::owner_all);
        };
        stand_in(tree / "scripts/install-deps.sh", "exit 0");
        stand_in(tree / "bin/cmake", "exit 0");
        stand_in(tree / "build/release/client/talv_client", "echo \"$SOFTSKF_CONTROL_DIR\" > \"$(dirname \"$0\")/started\"");
        const auto runtime = tree / "runtime";
        fs::create_directory(runtime);
        const auto control = runtime / ("talv-softskf-" + std::to_string(::getuid()));
        const auto mine = tree / "mine";
        fs::create_directory(mine);
        switch (c.found) {
            case Found::Nothing: break;
            case Found::OwnFolder: fs::create_directory(control); break;
            case Found::LinkOfAnotherUser:
            case Found::OwnLink:
                fs::create_directory_symlink(mine, control);
                if (c.found == Found::LinkOfAnotherUser) {
                    ASSERT_EQ(::lchown(control.c_str(), talv::test::kNobody, talv::test::kNobody), 0);
                }
                break;
            case Found::OtherUsersFolder:
                fs::create_directory(control);
                ASSERT_EQ(::chown(control.c_str(), talv::test::kNobody, talv::test::kNobody), 0);
                break;
        }
        const std::string command = "cd '" + tree.path().string() + "' && env -u SOFTSKF_CONTROL_DIR PATH='" + (tree / "bin").string() +
                                    ":/usr/bin:/bin' XDG_RUNTIME_DIR='" + runtime.string() + "' ./run.sh > out 2>&1";
        const int status = std::system(command.c_str());
        const std::string said = talv::test::read_file(tree / "out");
        if (c.refusal == nullptr) {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(talv::test::read_file(tree / "build/release/client/started"), control.string() + "\n");
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(control)));
        } else {
            EXPECT_NE(status, 0);
            EXPECT_NE(said.find("run.sh: " + control.string() + c.refusal + "; set SOFTSKF_CONTROL_DIR to a folder of your own"),
                      std::string::npos) << said;
            EXPECT_FALSE(fs::exists(tree / "build/release/client/started"));
        }
    }
}

// An X display number that no server holds (no lock file, no socket).
std::string unserved_display() {
    for (int n = 400; n < 1000; ++n) {
        if (!std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n)) &&
            !std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
            return fmt::format(":{}", n);
        }
    }
    return ":999";
}

TEST(ClientProgram, UnreachableDisplayFailsTheGuiAndShutsDownInOrder) {
    talv::test::TempDir home;
    const auto display = unserved_display();
    Client client(home.path(), {{"DISPLAY", display}, {"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(client.wait_exit(60s), 0);

    const std::vector<std::string> expected_order = {
        "INFO talv_client 后台服务已启动，GUI 启动中",
        "ERROR talv_client GUI 运行失败: 无法连接到显示 " + display,
        "INFO talv_client 开始优雅关闭...",
        "INFO talv_client 优雅关闭完成",
        "INFO talv_client TALVClient 已退出",
    };
    const auto messages = client.log_messages();
    std::size_t next = 0;
    for (const auto& message : messages) {
        if (next < expected_order.size() && message == expected_order[next]) ++next;
    }
    EXPECT_EQ(next, expected_order.size()) << "first missing: " << expected_order[std::min(next, expected_order.size() - 1)];
}

// Start-up hands the API server and the GUI one PIN state, so that the main window's PIN test and a
// page's request share one cache and take turns at one prompt lock. The real start-up, with an empty
// server/ folder, and a GUI that ends at once.
TEST(ClientStart, TheApiAndTheGuiAreHandedOnePinState) {
    talv::test::TempDir home, beside("beside"), built("built");
    std::filesystem::create_directory(beside.path() / "server");
    const auto ended = talv::test::start_up_in_child(home.path(), [&] {
        std::shared_ptr<talv::state::PinState> api_pins, gui_pins;
        std::shared_ptr<talv::services::ws_client::LinkState> api_link, gui_link;
        auto hooks = talv::startup::headless_hooks();
        hooks.sidecar_search = talv::startup::SidecarSearch{beside.path(), built.path()};
        hooks.spawn_background = [&](const talv::startup::ClientContext& context) {
            api_pins = context.pin_state;
            api_link = context.link_state;
        };
        hooks.run_gui = [&](talv::startup::GuiStart start) -> tl::expected<void, std::string> {
            gui_pins = start.pins;
            gui_link = start.link;
            return {};
        };
        talv::startup::run_client(hooks);
        if (!api_pins || !api_link) return 2;
        return api_pins == gui_pins && api_link == gui_link ? 0 : 3;
    });
    ASSERT_TRUE(ended) << "start-up did not end";
    const int status = *ended;
    // 2: the API was handed none; 3: the GUI was handed another.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << status;
}

TEST(Renderer, SoftwareRenderingIsChosenOnlyWhenTheVariableIsAbsent) {
    {
        talv::test::ScopedEnv unset("LIBGL_ALWAYS_SOFTWARE", std::nullopt);
        talv::startup::choose_software_renderer();
        EXPECT_STREQ(::getenv("LIBGL_ALWAYS_SOFTWARE"), "1");
    }
    {
        talv::test::ScopedEnv empty("LIBGL_ALWAYS_SOFTWARE", std::string());
        talv::startup::choose_software_renderer();
        EXPECT_STREQ(::getenv("LIBGL_ALWAYS_SOFTWARE"), "");
    }
}

}  // namespace
