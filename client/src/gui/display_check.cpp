#include "gui/display_check.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <xcb/xcb.h>

namespace talv::gui {

tl::expected<void, std::string> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if (platform != nullptr && !std::string_view(platform).starts_with("xcb")) return {};
    // A Wayland session is the toolkit's to open when no platform is named.
    if (platform == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr) return {};
    if (platform == nullptr && display == nullptr) return {};
    // The same connection the toolkit makes, authentication included.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) == 0) return {};
    return tl::unexpected(fmt::format("无法连接到显示 {}", display != nullptr ? display : ""));
}

}  // namespace talv::gui
