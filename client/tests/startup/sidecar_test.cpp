#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client_program.hpp"
#include "startup/run_client.hpp"
#include "testing/temp_env.hpp"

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
// its own path), the sidecar on a port of its own.
struct Installed {
    explicit Installed(std::uint16_t port) {
        const fs::path built = TALV_CLIENT_EXE;
        place(built, exe());
        fs::create_directories(root.path() / "server" / "conf");
        fs::create_directories(root.path() / "server" / "lib");
        place(built.parent_path() / "server" / "vekta_server", root.path() / "server" / "vekta_server");
        std::ofstream(root.path() / "server" / "conf" / "config.toml")
            << "[server]\nport = " << port << "\nlib_dir = \"./lib\"\n[server.ws]\nmax_live_secs = 0\n[log]\nlevel = 3\n";
    }
    fs::path exe() const { return root.path() / "talv_client"; }
    talv::test::TempDir root{"installed"};
};

std::uint32_t pid_in(const std::string& message, const std::string& prefix) {
    return static_cast<std::uint32_t>(std::stoul(message.substr(prefix.size())));
}

bool gone(std::uint32_t pid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (!fs::exists("/proc/" + std::to_string(pid) + "/exe")) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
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
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::unsetenv("TALV_LOG");
        auto hooks = talv::startup::headless_hooks();
        hooks.sidecar_search = talv::startup::SidecarSearch{beside.path(), built.path()};
        talv::startup::run_client(hooks);
        ::_exit(0);
    }
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "start-up did not end";
        }
        std::this_thread::sleep_for(20ms);
    }
    // run_client returned (the program then ends with exit code 0).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto messages = talv::test::client_log_messages(home.path());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "ERROR talv_client 无法定位 server 目录");
    for (const auto& message : messages) EXPECT_EQ(message.find("vekta_server"), std::string::npos) << message;
}

}  // namespace
