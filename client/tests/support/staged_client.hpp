#pragma once
// A copy of the built client as it is installed: the program, its schema scripts and the staged
// server/ folder (sidecar, configuration, demo token) beside it, in a test's own folder, and the
// environment that keeps a run of it inside a test's home. Needs TALV_CLIENT_EXE and toml++.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <toml++/toml.h>

#include "testing/tools.hpp"

namespace talv::test {

// Copies the client into `app` (the client finds server/ beside /proc/self/exe, which resolves
// links, so a link would not do) and gives the sidecar a free port of its own and log `level`.
// The sidecar's port; -1 when the build staged no sidecar or demo token.
inline int stage_client_copy(const std::filesystem::path& app, int level = 3) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(TALV_CLIENT_EXE).parent_path();
    if (!fs::exists(built / "server" / "vekta_server") || !fs::exists(built / "server" / "lib" / "softskf" / "skf.so")) return -1;
    fs::create_directories(app);
    fs::copy_file(TALV_CLIENT_EXE, app / "talv_client");
    fs::copy(built / "scripts", app / "scripts", fs::copy_options::recursive);
    fs::copy(built / "server", app / "server", fs::copy_options::recursive);
    const int port = free_port();
    const auto config_file = app / "server" / "conf" / "config.toml";
    toml::table config = toml::parse_file(config_file.string());
    config["server"].as_table()->insert_or_assign("port", port);
    config["log"].as_table()->insert_or_assign("level", level);
    std::ofstream(config_file, std::ios::trunc) << config;
    return port;
}

// No session bus to reach, as on a desktop without one: without it the toolkit's D-Bus library tries
// to start one for the display, and a start of that kind can hang the client before its GUI is up.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/talv-test-bus";

// The client's environment on `display` with every folder it writes under `home` (data, config,
// runtime, database), the sidecar's logs in `sidecar_logs` and the demo token's control socket in `control`.
inline std::map<std::string, std::string> client_environment(const std::filesystem::path& home, const std::string& display,
                                                             const std::filesystem::path& sidecar_logs,
                                                             const std::filesystem::path& control) {
    return {{"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SESSION_BUS_ADDRESS", kNoSessionBus},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
            {"TALV_DATA_DIR", (home / "db").string()},
            {"VEKTA_LOG_DIR", sidecar_logs.string()},
            {"SOFTSKF_CONTROL_DIR", control.string()}};
}

}  // namespace talv::test
