#pragma once
// The process's log front: one spdlog logger per target, all sharing the process-wide pipeline
// (its outputs and its level filter). A target is the module path of the code that logs, such as
// `talv_client::logging` or `vekta_server::ws_handler`; each program's outputs decide whether it
// is written. Loggers may be fetched before the pipeline exists; they pick it up when it is installed.
//
// Never pass a PIN, a key or a request body to a log call.

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "logging/filter.hpp"

namespace talv::logging {

// The logger of `target`; the same object for the same target, safe to keep in a static.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Gives every logger, present and future, these outputs and this filter. Threads may log meanwhile:
// each line goes to the old outputs or to the new ones.
void install_pipeline(std::vector<spdlog::sink_ptr> sinks, LevelFilter filter);

// Removes the outputs again (lines are discarded until the next install).
void reset_pipeline();

// Flushes every output of the pipeline.
void flush_all();

}  // namespace talv::logging
