/*
 * Reads the sidecar's TOML configuration for two answers: the port it is set to and the folder its
 * logs go to. The port path reads the file whole, checks it as UTF-8, parses it and takes
 * server.port, turning a failure at any step into a warning and the default port. The log folder
 * path shares the file reading but parses the text itself, so a bad port does not hide a good log
 * path, and it fails silently. Nothing is cached: a call that needs the file opens it again.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <codec/utf8.hpp>
#include <fmt/format.h>
#include <platform/folders.hpp>
#include <toml++/toml.h>

#include "logging/log.hpp"
#include "services/ws_client/sidecar.hpp"

namespace talv::services::ws_client {
namespace {

std::string at(const toml::source_region& where) {
    return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::string: return "string " + codec::quote_escaped(node.as_string()->get());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "date or time";
    }
}

tl::expected<ServerSection, SidecarConfigError> read_server_section(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        return tl::unexpected(SidecarConfigError{fmt::format("invalid type: {}, expected struct ServerSection for key `server`{}",
                                                             describe(node), at(node.source()))});
    }
    ServerSection section;
    const auto* port = table->get("port");
    if (port == nullptr) return section;
    // No conversion is made: 8080.0 and "8080" are both type errors here, each described by its
    // own kind.
    const auto* integer = port->as_integer();
    if (integer == nullptr) {
        return tl::unexpected(SidecarConfigError{fmt::format("invalid type: {}, expected u16 for key `server.port` in ServerSection{}",
                                                             describe(*port), at(port->source()))});
    }
    const auto value = integer->get();
    // The check is made on the 64-bit value, before the cast: 65536 would otherwise wrap to port
    // 0. Port 0 itself passes.
    if (value < 0 || value > 65535) {
        return tl::unexpected(SidecarConfigError{fmt::format("invalid value: integer `{}`, expected u16 for key `server.port` in ServerSection{}",
                                                             value, at(port->source()))});
    }
    section.port = static_cast<std::uint16_t>(value);
    return section;
}

// The file's bytes into `text`; the system's error text on failure, else empty.
std::string read_whole_file(const std::filesystem::path& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string error;
    char buffer[8192];
    while (true) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        // errno is taken before the close below can change it. Bytes already appended stay in
        // text, so callers must look at the returned error first.
        if (got < 0) error = std::strerror(errno);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error;
}

}  // namespace

tl::expected<VektaServerConfig, SidecarConfigError> parse_sidecar_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return tl::unexpected(SidecarConfigError{fmt::format("TOML parse error: {}{} in VektaServerConfig",
                                                             error.description(), at(error.source()))});
    }
    VektaServerConfig config;
    if (const auto* server = root.get("server")) {
        auto section = read_server_section(*server);
        if (!section) return tl::unexpected(section.error());
        config.server = *section;
    }
    return config;
}

std::filesystem::path sidecar_log_dir(const std::filesystem::path& sidecar_dir) {
    // check_utf8 yields a value for bad text, so an unset, empty or non-UTF-8 variable falls
    // through to the configuration file.
    if (const char* env = std::getenv("VEKTA_LOG_DIR"); env != nullptr && *env != '\0' && !codec::check_utf8(env)) return env;
    std::string text;
    if (read_whole_file(sidecar_dir / "conf" / "config.toml", text).empty() && !codec::check_utf8(text)) {
        try {
            const auto root = toml::parse(text);
            // A missing table or key yields no value rather than throwing. Joining keeps an
            // absolute path as it is: "logs" lands under sidecar_dir, "/var/log/x" replaces it.
            if (const auto path = root["log"]["path"].value<std::string>(); path && !path->empty()) return sidecar_dir / *path;
        } catch (const toml::parse_error&) {
            // The sidecar ends on such a file: nothing it writes is anywhere.
        }
    }
    if (auto base = platform::local_data_dir()) return *base / "com.talv.qzrclient" / "vekta_server";
    return sidecar_dir / "vekta_server";
}

std::uint16_t read_sidecar_port(const std::filesystem::path& path) {
    auto log = logging::logger("talv_client::services::ws_client::sidecar");
    const auto quoted = codec::quote_escaped(path.string());
    std::string text;
    auto read_error = read_whole_file(path, text);
    // Checked only after a complete read, so a system error text is not overwritten.
    if (read_error.empty() && codec::check_utf8(text)) read_error = "stream did not contain valid UTF-8";
    if (!read_error.empty()) {
        log->warn("读取 vekta_server 配置失败，回退默认端口 8080: path={} err={}", quoted, read_error);
        return kDefaultSidecarPort;
    }
    auto config = parse_sidecar_config(text);
    if (!config) {
        log->warn("解析 vekta_server 配置失败，回退默认端口 8080: path={} err={}", quoted, config.error().message);
        return kDefaultSidecarPort;
    }
    return config->server.port;
}

}  // namespace talv::services::ws_client
