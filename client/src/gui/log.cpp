/*
 * Sends the GUI's log lines to one named logger, fetched on first use.
 */
#include "gui/log.hpp"

#include "logging/log.hpp"

namespace talv::gui {

namespace {
const std::shared_ptr<spdlog::logger>& app_log() {
    static const auto log = logging::logger("talv_client::gui::app");
    return log;
}
}  // namespace

// The line is passed as an argument, not as the format, so braces in it are printed as they are.
void log_app_info(std::string_view line) { app_log()->info("{}", line); }
void log_app_debug(std::string_view line) { app_log()->debug("{}", line); }

}  // namespace talv::gui
