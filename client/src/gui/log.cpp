#include "gui/log.hpp"

#include <spdlog/spdlog.h>

namespace talv::gui {

void log_app_info(std::string_view line) { spdlog::info("[talv_client::gui::app] {}", line); }

}  // namespace talv::gui
