#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/run_client.hpp"
#include "testing/temp_env.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The program under test, started with its user folders moved into a temporary home.
class Client {
public:
    // `overrides` sets (or, with no value, removes) variables of the test's own environment.
    explicit Client(const std::filesystem::path& home,
                    const std::map<std::string, std::optional<std::string>>& overrides = {})
        : m_home(home) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["XDG_DATA_HOME"] = (home / "data").string();
        env["XDG_CONFIG_HOME"] = (home / "config").string();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env.erase("TALV_LOG");
        for (const auto& [key, value] : overrides) {
            if (value) {
                env[key] = *value;
            } else {
                env.erase(key);
            }
        }
        std::vector<std::string> entries;
        for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string exe = TALV_CLIENT_EXE;
        char* argv[] = {exe.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }
    ~Client() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The exit status once the process ends within `limit`; -1 if it does not.
    int wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        const auto dir = m_home / "data" / "talv-client" / "logs";
        std::error_code ec;
        for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
            for (const auto& line : talv::test::read_lines(file.path())) {
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (parsed.is_discarded()) continue;  // a line still being written
                out.push_back(parsed["level"].get<std::string>() + " " + parsed["target"].get<std::string>() + " " +
                              parsed["fields"]["message"].get<std::string>());
            }
        }
        return out;
    }

    bool wait_for_log(const std::string& wanted, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& message : log_messages()) {
                if (message == wanted) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    pid_t pid() const { return m_pid; }

private:
    std::filesystem::path m_home;
    pid_t m_pid = -1;
    bool m_exited = false;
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
}

TEST(ClientProgram, SecondInstanceWithTheApiPortTakenExitsAndTouchesNothing) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(talv::startup::kApiPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 10580 is in use";
    ASSERT_EQ(::listen(fd, 1), 0);

    talv::test::TempDir home;
    Client client(home.path());
    EXPECT_EQ(client.wait_exit(60s), 0);
    ::close(fd);

    const auto messages = client.log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "WARN talv_client 已有实例运行（端口 10580 被占用），本实例退出");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data/applications"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config/mimeapps.list"));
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
