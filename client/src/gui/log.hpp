#pragma once
// Log lines of the GUI under their fixed targets.

#include <string_view>

namespace talv::gui {

void log_app_info(std::string_view line);
void log_app_debug(std::string_view line);

}  // namespace talv::gui
