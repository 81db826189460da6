#include "gui/log.hpp"

#include "logging/log.hpp"

namespace talv::gui {

void log_app_info(std::string_view line) {
    static const auto log = logging::logger("talv_client::gui::app");
    log->info("{}", line);
}

}  // namespace talv::gui
