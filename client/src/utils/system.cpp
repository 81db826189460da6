/*
 * Reads the machine ID from the first of two files that yields a non-empty line, as a function
 * that machine_uid runs, logging any failure.
 */
#include "utils/system.hpp"
#include "logging/log.hpp"

#include <fstream>

#include <fmt/format.h>

namespace talv::utils {
namespace {

tl::expected<std::string, std::string> first_line(const char* path) {
    std::ifstream in(path);
    if (!in) return tl::unexpected(fmt::format("cannot open {}", path));
    std::string line;
    std::getline(in, line);
    // A blank first line counts as empty even when more text follows.
    if (line.empty()) return tl::unexpected(fmt::format("{} is empty", path));
    return line;
}

}  // namespace

MachineIdSource system_machine_id_source() {
    return []() -> tl::expected<std::string, std::string> {
        auto id = first_line("/etc/machine-id");
        if (id) return id;
        auto dbus = first_line("/var/lib/dbus/machine-id");
        if (dbus) return dbus;
        // Keeps both reasons, e.g. "cannot open /etc/machine-id; /var/lib/dbus/machine-id is
        // empty".
        return tl::unexpected(fmt::format("{}; {}", id.error(), dbus.error()));
    };
}

tl::expected<std::string, std::string> machine_uid(const MachineIdSource& source) {
    auto id = source();
    if (id) return id;
    auto message = fmt::format("获取机器UID失败: {}", id.error());
    logging::logger("talv_client::utils::system")->error("{}", message);
    return tl::unexpected(std::move(message));
}

}  // namespace talv::utils
