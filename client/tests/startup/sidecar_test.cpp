#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client_program.hpp"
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

}  // namespace
