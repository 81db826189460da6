/*
 * Builds the paths of the database and the instance lock, and checks the database's ownership and
 * permissions before use. Nothing here creates or opens a file: paths come from the environment
 * and the platform's folder lookups, and the check relies on stat alone. Failures come back as
 * message text in the expected's error. The lock functions ignore the database override, so the
 * two paths may lie in different folders.
 */
#include "utils/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "codec/utf8.hpp"
#include "platform/folders.hpp"

namespace talv::utils {

tl::expected<std::filesystem::path, std::string> resolve_database_path() {
    if (const char* value = std::getenv("TALV_DATA_DIR")) {
        std::string_view dir{value};
        // Trimming serves only the blank test: "/srv/a " keeps its trailing space in the path,
        // while "   " falls through to the default folder.
        if (!codec::check_utf8(dir) && !codec::trim_whitespace(dir).empty()) return std::filesystem::path{std::string{dir}} / "data.db";
    }
    auto local = platform::local_data_dir();
    if (!local) return tl::unexpected(std::string{"无法获取本地数据目录"});
    return *local / "talv-client" / "data.db";
}

namespace {

tl::expected<void, std::string> check_private_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return tl::unexpected(fmt::format("{} 属于其他用户 (uid {})", path.string(), st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // The mask drops the file-type bits, so a regular file of mode 0100664 is reported as
        // 0664.
        return tl::unexpected(fmt::format("{} 可被组或其他用户写入 (权限 {:04o})", path.string(), st.st_mode & 07777));
    }
    return {};
}

}  // namespace

tl::expected<void, std::string> check_data_private(const std::filesystem::path& database) {
    // A bare "data.db" has no parent path, so the current folder is checked in its place.
    const auto folder = database.has_parent_path() ? database.parent_path() : std::filesystem::path(".");
    if (auto checked = check_private_entry(folder); !checked) return checked;
    return check_private_entry(database);
}

tl::expected<std::filesystem::path, std::string> instance_lock_path() {
    if (auto runtime = platform::runtime_dir()) return *runtime / "talv-client" / "instance.lock";
    auto local = platform::local_data_dir();
    if (!local) return tl::unexpected(std::string{"无法获取本地数据目录"});
    return *local / "talv-client" / "instance.lock";
}

std::vector<std::filesystem::path> instance_lock_places() {
    std::vector<std::filesystem::path> places;
    const auto runtime = platform::runtime_dir().value_or(std::filesystem::path("/run/user") / std::to_string(::geteuid()));
    places.push_back(runtime / "talv-client" / "instance.lock");
    // Without a local data folder the list just has one entry; this function has no error to
    // return.
    if (auto local = platform::local_data_dir()) places.push_back(*local / "talv-client" / "instance.lock");
    return places;
}

}  // namespace talv::utils
