#pragma once
// The sidecar process as the client sees it: its port, read from the sidecar's own configuration
// file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talv::services::ws_client {

inline constexpr std::uint16_t kDefaultSidecarPort = 8080;

// The client's view of the sidecar's configuration: only `server.port`, every other key skipped.
struct ServerSection {
    std::uint16_t port = kDefaultSidecarPort;
};
struct VektaServerConfig {
    ServerSection server;
};

// The TOML reader's fault with the place it points at ("… at line L column C").
struct SidecarConfigError {
    std::string message;
};

// `server` must be a table and `port` an integer from 0 to 65535; absent ones take their defaults.
tl::expected<VektaServerConfig, SidecarConfigError> parse_sidecar_config(std::string_view text);

// The configured port, or 8080: with a warning when the file cannot be read or parsed, silently
// when the table or the key is absent.
std::uint16_t read_sidecar_port(const std::filesystem::path& path);

}  // namespace talv::services::ws_client
