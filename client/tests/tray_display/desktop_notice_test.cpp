// What the person at the desk is told, outside the log nobody reads when the client was started from
// the desktop or at login, when another program holds a port the client needs: the real client on
// a private Xvfb, its window found by its title with xdotool, its text copied from it (Ctrl+A,
// Ctrl+C) as a person passing it on to an administrator would, and a screenshot for a look by eye.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QStringList>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tray/notice_window.hpp"
#include "tray/tray.hpp"
#include "tray/tray_icon.hpp"

#include "../support/child_process.hpp"
#include "../support/staged_client.hpp"
#include "../support/tray_host.hpp"
#include "../support/x_display.hpp"
#include "../support/x_selection.hpp"
#include "testing/other_user.hpp"
#include "testing/temp_env.hpp"
#include "testing/tools.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kApiPort = 10580;

// A listener of this process's own on 127.0.0.1:`port`, held while it lives.
struct OwnListener {
    explicit OwnListener(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        holding = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
    }
    ~OwnListener() { ::close(fd); }
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;
    int fd = -1;
    bool holding = false;
};

// The client's window of that title on `display`, once it is shown.
std::optional<std::string> window_titled(const std::string& display, const std::string& title, std::chrono::milliseconds limit) {
    std::string window;
    const bool shown = talv::test::wait_until(
        [&] {
            window = talv::test::run_tool(talv::test::xdotool_command(display, "search --onlyvisible --name '" + title + "'")).output;
            window = window.substr(0, window.find('\n'));
            return !window.empty() && window.find_first_not_of("0123456789") == std::string::npos;
        },
        limit);
    if (!shown) return std::nullopt;
    return window;
}

// What a person reads in the window: its title, and its text as they copy it out.
struct ReadWindow {
    std::string title;
    std::optional<std::string> text;
};
ReadWindow read_window(const std::string& display, const std::string& window) {
    ReadWindow read;
    read.title = talv::test::run_tool(talv::test::xdotool_command(display, "getwindowname " + window)).output;
    if (!read.title.empty() && read.title.back() == '\n') read.title.pop_back();
    if (talv::test::run_tool(talv::test::xdotool_command(display, "windowfocus --sync " + window + " key ctrl+a ctrl+c")).status == 0) {
        read.text = talv::test::clipboard_text(display, 5s);
    }
    return read;
}

void screenshot(const std::string& display, const std::string& window, const std::string& name) {
    if (!talv::test::have_program("import")) return;
    const auto shot = fs::current_path() / "gui_screenshots" / (name + ".png");
    fs::create_directories(shot.parent_path());
    std::system(talv::test::x_command(display, "import -window " + window + " " + shot.string()).c_str());
}

using talv::test::kNoSessionBus;

std::map<std::string, std::string> client_environment(const fs::path& home, const std::string& display) {
    return {{"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SESSION_BUS_ADDRESS", kNoSessionBus},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
            {"TALV_DATA_DIR", (home / "db").string()}};
}

// A program of another account, or another of the user's own, answers on the client's port, so
// the user's pages may be talking to it: the client does not start and says so in a window, naming
// the account or the program, waits until the person has closed it, and ends with exit code 1.
TEST(DesktopNotice, AnotherProgramOnTheApiPortIsSaidInAWindowBeforeTheStartEnds) {
    for (const auto* program : {"Xvfb", "xdotool"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    const std::string title = "TALV 客户端未能启动";
    const std::string pages =
        "本机网页要交给本客户端的请求（包括要签名的内容），此时可能由该程序接收和回答。请不要在该程序显示的任何窗口中输入 PIN。";
    const std::string own_name = talv::test::read_lines("/proc/self/comm").at(0);
    struct Case {
        const char* name;
        bool other_account;
        std::string log_line;
        std::string text;
    };
    const Case cases[] = {
        {"another account's program", true, "端口 10580 被其他用户的程序占用（uid=65534），本实例退出",
         "另一个账户（nobody，uid 65534）的程序正在本机的端口 10580 上应答，而这是本客户端的端口，本客户端因此没有启动。\n\n" + pages +
             "\n\n请联系管理员。"},
        {"another program of this user's", false,
         fmt::format("端口 10580 被本用户的其他程序占用（pid={}，{}），本实例退出", ::getpid(), own_name),
         fmt::format("本账户的另一个程序（{}，进程号 {}）正在本机的端口 10580 上应答，而这是本客户端的端口，本客户端因此没有启动。\n\n", own_name,
                     ::getpid()) +
             pages + "\n\n请关闭该程序后再启动本客户端；如果不清楚它是什么程序，请联系管理员。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_account && !talv::test::can_switch_user()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << talv::test::kCannotSwitchUser << "\n";
            continue;
        }
        std::optional<talv::test::OtherUserListener> theirs;
        std::optional<OwnListener> ours;
        if (c.other_account) {
            theirs.emplace(kApiPort, talv::test::LoopbackRoad::To::Ipv4);
            ASSERT_TRUE(theirs->holding()) << "port 10580 is in use";
        } else {
            ours.emplace(kApiPort);
            ASSERT_TRUE(ours->holding) << "port 10580 is in use";
        }
        talv::test::TempDir home;
        talv::test::XDisplay xvfb(home.path() / "xvfb.log");
        const std::string display = xvfb.display();
        ASSERT_FALSE(display.empty()) << talv::test::read_file(home.path() / "xvfb.log");
        talv::test::Child client({TALV_CLIENT_EXE}, client_environment(home.path(), display), home.path() / "client.log");
        const auto console = [&] { return talv::test::read_file(home.path() / "client.log"); };

        const auto window = window_titled(display, title, 60s);
        ASSERT_TRUE(window) << console();
        screenshot(display, *window, c.other_account ? "refused_start_other_account" : "refused_start_own_program");
        const auto read = read_window(display, *window);
        EXPECT_EQ(read.title, title);
        EXPECT_EQ(read.text, c.text);
        EXPECT_TRUE(client.running()) << "the client ended before the person closed its window";
        EXPECT_NE(console().find(c.log_line), std::string::npos) << console();

        ASSERT_EQ(talv::test::run_tool(talv::test::xdotool_command(display, "windowfocus --sync " + *window + " key Escape")).status, 0);
        EXPECT_EQ(client.wait_exit(20s), std::optional<int>(1)) << console();
    }
}

// Another account's program holds the sidecar's port: the sidecar cannot listen, and after its
// third restart the supervisor gives up, with the USB keys gone until the client starts again. On a
// desktop without a tray host the client says so in a window of its own, naming the port and the
// account; it runs on without its sidecar and ends in order.
TEST(DesktopNotice, ASidecarPortAnotherAccountHoldsIsSaidWhenTheSupervisorGivesUp) {
    for (const auto* program : {"Xvfb", "xdotool"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    if (!talv::test::can_switch_user()) GTEST_SKIP() << talv::test::kCannotSwitchUser;
    talv::test::TempDir home;
    const int port = talv::test::stage_client_copy(home.path() / "app");
    if (port < 0) GTEST_SKIP() << "sidecar not staged beside the client";
    // Held by no process the client could name, as any other user's is to a user who is not root.
    using Squatter = talv::test::OtherUserListener;
    Squatter squatter(static_cast<std::uint16_t>(port), talv::test::LoopbackRoad::To::Ipv4, Squatter::Holds::Listening,
                      Squatter::Network::Shared, Squatter::Process::Hidden);
    ASSERT_TRUE(squatter.holding());
    talv::test::XDisplay xvfb(home.path() / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << talv::test::read_file(home.path() / "xvfb.log");
    talv::test::Child client({(home.path() / "app" / "talv_client").string()}, client_environment(home.path(), display),
                             home.path() / "client.log");
    const auto console = [&] { return talv::test::read_file(home.path() / "client.log"); };

    // Three restarts after about 1, 2 and 4 seconds.
    const auto window = window_titled(display, "USB Key 无法使用", 60s);
    ASSERT_TRUE(window) << console();
    screenshot(display, *window, "sidecar_port_taken");
    const auto read = read_window(display, *window);
    EXPECT_EQ(read.title, "USB Key 无法使用");
    EXPECT_EQ(read.text, fmt::format("USB Key 服务要使用的端口 {} 被另一个账户（nobody，uid 65534）的程序占用，USB Key 服务多次启动都没有成功，"
                                     "已停止重试。\n\n在重新启动本客户端之前，插入的 USB Key 都无法使用。请联系管理员。",
                                     port));
    EXPECT_NE(console().find("vekta_server 连续重启 3 次仍失败，放弃自动重启"), std::string::npos) << console();
    EXPECT_NE(console().find(fmt::format("vekta_server 端口 {} 被其他用户的程序占用（uid=65534）", port)), std::string::npos) << console();

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(30s), std::optional<int>(0)) << console();
}

// With a tray host on the desktop the notice is the tray icon's notification, next to the icon,
// with the notice's title and text; it stays until the person dismisses it.
TEST(DesktopNotice, WithATrayHostTheNoticeIsTheIconsNotification) {
    if (!talv::test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    talv::test::TempDir home;
    talv::test::XDisplay xvfb(home.path() / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << talv::test::read_file(home.path() / "xvfb.log");
    talv::test::TrayHost host(display);
    ASSERT_TRUE(host.ready());
    talv::test::ScopedEnv on_display("DISPLAY", display);
    talv::test::ScopedEnv platform("QT_QPA_PLATFORM", std::string("xcb"));
    talv::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus));
    int argc = 1;
    char name[] = "tray_notice";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    talv::tray::TrayModel model{talv::tray::kTrayId, talv::tray::kTrayTooltip, talv::tray::tray_menu(), {}};
    talv::tray::TrayPresenter tray(std::move(model));
    ASSERT_TRUE(tray.shown());
    const auto before = talv::test::viewable_top_levels(display);

    const talv::utils::UserNotice notice{"USB Key 无法使用", "USB Key 服务多次启动都没有成功，已停止重试。"};
    talv::tray::show_notice(notice, &tray);
    QWidget* balloon = nullptr;
    ASSERT_TRUE(talv::test::wait_until(
        [&] {
            QCoreApplication::processEvents();
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && std::string(widget->metaObject()->className()) == "QBalloonTip") balloon = widget;
            }
            return balloon != nullptr && talv::test::viewable_top_levels(display) != before;
        },
        10s));
    QStringList texts;
    for (const QLabel* label : balloon->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    EXPECT_TRUE(texts.contains(QString::fromStdString(notice.title))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QString::fromStdString(notice.text))) << texts.join(" | ").toStdString();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(widget->isVisible() && qobject_cast<QDialog*>(widget) != nullptr) << "a window opened beside the notification";
    }
    screenshot(display, "root", "tray_notice");
}

}  // namespace
