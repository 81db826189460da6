#include "gui/display_check.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <xcb/xcb.h>

namespace talv::gui {

void DisplayHold::Disconnect::operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }

tl::expected<DisplayHold, std::string> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if (platform != nullptr && !std::string_view(platform).starts_with("xcb")) return DisplayHold();
    // A Wayland session is the toolkit's to open when no platform is named.
    if (platform == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr) return DisplayHold();
    if (platform == nullptr && display == nullptr) return DisplayHold();
    // The same connection the toolkit makes, authentication included.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool refused = xcb_connection_has_error(connection) != 0;
    DisplayHold held(connection);
    if (!refused) return held;
    return tl::unexpected(fmt::format("无法连接到显示 {}", display != nullptr ? display : ""));
}

}  // namespace talv::gui
