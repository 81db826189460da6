#pragma once
// The real client's PIN window on a test's X display, found and typed into with xdotool as a user
// would.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "testing/tools.hpp"
#include "x_display.hpp"

namespace talv::test {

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
    return window;
}

// Runs xdotool `actions` ("type --delay 30 2580", "key Return") in `window`, each after focusing it;
// what the failed ones printed.
inline std::vector<std::string> press_in_window(const std::string& display, const std::string& window,
                                                const std::vector<std::string>& actions) {
    std::vector<std::string> failures;
    for (const auto& action : actions) {
        const auto done = run_tool(xdotool_command(display, "windowfocus --sync " + window + " " + action));
        if (done.status != 0) failures.push_back(action + ": " + done.output);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return failures;
}

}  // namespace talv::test
