#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    // The XDG rules ignore relative values: they would move with the working directory.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / fallback_under_home;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> runtime_dir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

tl::expected<std::filesystem::path, std::error_code> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::unexpected(ec);
    return path;
}

tl::expected<std::filesystem::path, std::error_code> executable_dir() {
    return executable_path().map([](const std::filesystem::path& p) { return p.parent_path(); });
}

tl::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Walk up to the first existing ancestor, then create downwards so each new folder is 0700
    // from the moment it exists (no window with the umask's wider mode).
    std::vector<std::filesystem::path> to_create;
    auto current = dir.lexically_normal();
    if (!current.has_filename() && current.has_parent_path()) current = current.parent_path();
    while (true) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::not_a_directory));
            break;
        }
        if (errno != ENOENT) return tl::unexpected(std::error_code(errno, std::generic_category()));
        to_create.push_back(current);
        if (!current.has_parent_path() || current.parent_path() == current) break;
        current = current.parent_path();
    }
    for (auto it = to_create.rbegin(); it != to_create.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            // Someone else created it meanwhile: it is theirs, keep its mode.
            if (errno == EEXIST) continue;
            return tl::unexpected(std::error_code(errno, std::generic_category()));
        }
        // mkdir applies the umask, which can only narrow 0700; chmod makes the mode exact.
        ::chmod(it->c_str(), 0700);
    }
    return {};
}

}  // namespace platform
