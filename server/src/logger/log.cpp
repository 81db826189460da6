/*
 * Gets named loggers by passing the name to the logging library.
 */
#include "logger/log.hpp"

#include <logging/log.hpp>

namespace talv::server::log {

std::shared_ptr<spdlog::logger> target(std::string_view name) { return logging::logger(name); }

}  // namespace talv::server::log
