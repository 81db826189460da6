#pragma once
// Whether the GUI toolkit will find the display it is about to connect to. Its X platform plugin
// ends the whole process when the display does not answer, so the client asks first.

#include <string>

#include <tl/expected.hpp>

namespace talv::gui {

// Success when the toolkit will not use X (another platform chosen, or none to connect to) or the
// X display of `DISPLAY` accepts a connection; otherwise "无法连接到显示 {}" with the display's name.
tl::expected<void, std::string> check_display();

}  // namespace talv::gui
