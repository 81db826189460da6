#pragma once
// The sidecar's configuration: one TOML file read once at start-up into `AppConfig`. Reading is
// strict: a value of the wrong type or out of range, or a missing table `server` or `log`, is an
// error; absent keys take their defaults; unknown keys and tables are ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talv::server::config {

struct TlsConfig {
    std::string cert_path;
    std::string key_path;
};

struct WsConfig {
    std::uint64_t max_live_secs = 0;  // 0: no idle limit
};

struct ServerConfig {
    std::uint16_t port = 8080;
    std::string lib_dir = "./lib";
    std::optional<TlsConfig> tls;  // present: TLS only
    WsConfig ws;
};

// The last four keys are read and type-checked, and nothing uses them.
struct LogConfig {
    std::string path;
    std::int32_t level = 3;
    std::int32_t mode = 0;
    std::int32_t max_size = 0;
    std::int32_t max_age = 0;
    std::int32_t max_backups = 0;
    bool compress = false;
};

struct AppConfig {
    ServerConfig server;
    LogConfig log;
};

// Parses `text` as TOML and reads the configuration from it. The error is the reader's message;
// where its position is known, "TOML parse error at line {}, column {}", the line and a marker
// stand in front of it.
tl::expected<AppConfig, std::string> parse_app_config(std::string_view text);

// Reads the file (which must be UTF-8) and parses it. Errors: the system's text for a file that
// cannot be opened or read, "stream did not contain valid UTF-8", or parse_app_config's.
tl::expected<AppConfig, std::string> read_config_file(const std::filesystem::path& path);

}  // namespace talv::server::config
