// The real client on a desktop with a system tray: a private Xvfb and a small tray host of our
// own (the freedesktop system-tray protocol: own the tray selection, take dock requests). The
// client must dock its icon, open no window at start, and end cleanly through the icon's menu.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/tray_host.hpp"
#include "../support/x_display.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talv::test::Child;
using talv::test::TrayHost;
using talv::test::viewable_top_levels;
using talv::test::read_file;
using talv::test::wait_until;

TEST(TrayHost, ClientDocksItsIconOpensNoWindowAndQuitsThroughTheMenu) {
    for (const auto* program : {"Xvfb", "xdotool"}) {
        if (!talv::test::have_program(program)) GTEST_SKIP() << program << " missing";
    }
    talv::test::TempDir home;
    talv::test::XDisplay xvfb(home.path() / "xvfb.log");
    const std::string display = xvfb.display();
    ASSERT_FALSE(display.empty()) << read_file(home.path() / "xvfb.log");
    TrayHost host(display);
    ASSERT_TRUE(host.ready());
    const auto before = viewable_top_levels(display);

    ASSERT_FALSE(talv::test::port_open(10580)) << "port 10580 is taken";
    Child client({TALV_CLIENT_EXE},
                 {{"DISPLAY", display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"XDG_DATA_HOME", (home.path() / "data").string()},
                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                  {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
                  {"TALV_DATA_DIR", (home.path() / "db").string()}},
                 home.path() / "client.log");
    const auto client_log = [&] { return read_file(home.path() / "client.log"); };

    ASSERT_TRUE(wait_until([&] { return host.docked().has_value(); }, 60s)) << client_log();
    const xcb_window_t icon = *host.docked();
    // Give a window that should not be there the time to show up.
    ASSERT_TRUE(wait_until([] { return talv::test::port_open(10580); }, 60s)) << client_log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(viewable_top_levels(display), before) << "a window is open at start";
    EXPECT_EQ(client_log().find("系统托盘不可用"), std::string::npos) << client_log();

    // The panel with the docked icon, for a look by eye.
    if (talv::test::have_program("import")) {
        const auto shot = fs::current_path() / "gui_screenshots" / "tray_panel.png";
        fs::create_directories(shot.parent_path());
        std::system(
            talv::test::x_command(display, "import -window " + std::to_string(host.panel()) + " " + shot.string())
                .c_str());
    }

    // Right-click the icon: its menu opens as a new window; its last item ends the client.
    const auto xdo = [&](const std::string& args) {
        return std::system(talv::test::xdotool_command(display, args).c_str());
    };
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(icon) + " 12 12 click 3"), 0);
    std::vector<xcb_window_t> menu;
    ASSERT_TRUE(wait_until(
        [&] {
            menu.clear();
            for (xcb_window_t w : viewable_top_levels(display))
                if (std::find(before.begin(), before.end(), w) == before.end()) menu.push_back(w);
            return !menu.empty();
        },
        10s))
        << client_log();
    EXPECT_EQ(xdo("key --delay 100 Up Return"), 0);

    const auto status = client.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << client_log();
    EXPECT_EQ(*status, 0) << client_log();
    const std::string log = client_log();
    EXPECT_NE(log.find("托盘菜单：退出应用"), std::string::npos) << log;
    EXPECT_NE(log.find("收到退出事件，托盘退出"), std::string::npos) << log;
}

}  // namespace
