/*
 * Hands out the spdlog loggers the device library writes to; each is fetched by name on first use
 * and kept in a function-local static for later calls.
 */
#pragma once
// The device library's log targets.

#include <spdlog/logger.h>

#include "logging/log.hpp"

namespace vekta::core {

inline spdlog::logger& drive_loader_log() {
    static const auto log = talv::logging::logger("vekta::core::drive_loader");
    return *log;
}

inline spdlog::logger& manager_log() {
    static const auto log = talv::logging::logger("vekta::core::manager");
    return *log;
}

inline spdlog::logger& drive_log() {
    static const auto log = talv::logging::logger("vekta::core::drive");
    return *log;
}

}  // namespace vekta::core
