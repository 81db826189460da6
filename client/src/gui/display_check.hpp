#pragma once
// Whether the GUI toolkit will find the display it is about to connect to. Its X platform plugin
// ends the whole process when the display does not answer, so the client asks first.

#include <memory>
#include <string>

#include <tl/expected.hpp>

struct xcb_connection_t;

namespace talv::gui {

// The check's own X connection (none when X is not used), to be kept until the toolkit has made
// its own: an X server whose last client leaves resets, and refuses connections while it does.
class DisplayHold {
public:
    DisplayHold() = default;
    explicit DisplayHold(xcb_connection_t* connection) : m_connection(connection) {}

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const;
    };
    std::unique_ptr<xcb_connection_t, Disconnect> m_connection;
};

// Success when the toolkit will not use X (another platform chosen, or none to connect to) or the
// X display of `DISPLAY` accepts a connection; otherwise "无法连接到显示 {}" with the display's name.
tl::expected<DisplayHold, std::string> check_display();

}  // namespace talv::gui
