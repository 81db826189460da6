#pragma once
// The real client's PIN window on a test's X display, found and typed into with xdotool as a user
// would.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "testing/tools.hpp"
#include "x_display.hpp"

namespace talv::test {

// How long a person takes to read a PIN window, or its error, before typing: longer than the
// window ignores keys and clicks after showing either.
inline constexpr std::chrono::milliseconds kReadingTime{1300};

// When each window id was first found shown (the windows of every display: X ids are unique enough).
inline std::map<std::string, std::chrono::steady_clock::time_point>& first_seen() {
    static std::map<std::string, std::chrono::steady_clock::time_point> seen;
    return seen;
}

// The id of the client's visible window (the PIN window, when no other is open), once it is there;
// the wait ends early once `give_up` holds.
inline std::optional<std::string> find_pin_window(
    const std::string& display, std::chrono::milliseconds limit, const std::function<bool()>& give_up = [] { return false; }) {
    std::string window;
    const auto shown = [&] {
        window = run_tool(xdotool_command(display, "search --onlyvisible --name TALV")).output;
        window = window.substr(0, window.find('\n'));
        if (window.find_first_not_of("0123456789") != std::string::npos) window.clear();
        return !window.empty();
    };
    if (!wait_until([&] { return shown() || give_up(); }, limit) || window.empty()) return std::nullopt;
    first_seen().emplace(window, std::chrono::steady_clock::now());
    return window;
}

// Once a person has read the window `window` found by find_pin_window.
inline void read_window(const std::string& window) {
    const auto seen = first_seen().find(window);
    if (seen != first_seen().end()) std::this_thread::sleep_until(seen->second + kReadingTime);
}

// Once `window` is mapped and has the keyboard focus, within `limit`.
inline bool window_focused(const std::string& display, const std::string& window, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            auto focused = run_tool(xdotool_command(display, "getwindowfocus")).output;
            return focused.substr(0, focused.find('\n')) == window;
        },
        limit);
}

// The xdotool actions of a click where `window` shows only its background (left of its title),
// as a person clicks a window to give it the keyboard.
inline std::string click_in(const std::string& window) { return "mousemove --window " + window + " 10 10 click 1"; }

// Gives `window` the keyboard as a person does, with a click in it, unless it has it already;
// whether it has it within `limit` (a window manager focuses it, or the click's own request does).
inline bool give_keyboard(const std::string& display, const std::string& window,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (window_focused(display, window, std::chrono::milliseconds(0))) return true;
    run_tool(xdotool_command(display, click_in(window)));
    return window_focused(display, window, limit);
}

// Runs xdotool `actions` ("type --delay 30 2580", "key Return") as a person at `window` does: the
// keys go where the keyboard is, which the person gives the window with a click first; what the
// failed ones printed. As a person does, it first reads the window: the first time, for
// kReadingTime from when find_pin_window found it; later (after an error the test waited for),
// for kReadingTime from now.
inline std::vector<std::string> press_in_window(const std::string& display, const std::string& window,
                                                const std::vector<std::string>& actions) {
    static std::map<std::string, bool> typed_before;
    const auto seen = first_seen().find(window);
    auto start = std::chrono::steady_clock::now() + kReadingTime;
    if (seen != first_seen().end() && !typed_before[window]) start = seen->second + kReadingTime;
    typed_before[window] = true;
    std::this_thread::sleep_until(start);
    std::vector<std::string> failures;
    if (!give_keyboard(display, window)) failures.push_back("a click did not give window " + window + " the keyboard");
    for (const auto& action : actions) {
        const auto done = run_tool(xdotool_command(display, action));
        if (done.status != 0) failures.push_back(action + ": " + done.output);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return failures;
}

}  // namespace talv::test
