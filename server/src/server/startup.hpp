#pragma once
// The sidecar's start-up: command line, configuration, log directory and logging, crash reports,
// the shared channels and the listener, in that order; then the orderly end.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"

namespace talv::server {

inline constexpr std::string_view kDefaultConfigPath = "conf/config.toml";

// The argument after the first "--config" (program name included in the scan), else the default.
std::string config_path_from_args(const std::vector<std::string>& args);

// Reads the configuration; on failure writes its lines to standard error and ends the process with
// exit code 1.
config::AppConfig load_config(const std::string& path);

// The main body; returns once the listener has stopped (every failure before ends the process).
boost::asio::awaitable<void> run_server_main(std::vector<std::string> args);

}  // namespace talv::server
