#include "utils/data_dir.hpp"

#include <cstdlib>
#include <string_view>

#include "codec/utf8.hpp"
#include "platform/folders.hpp"

namespace talv::utils {

tl::expected<std::filesystem::path, std::string> resolve_database_path() {
    if (const char* value = std::getenv("TALV_DATA_DIR")) {
        std::string_view dir{value};
        if (!codec::check_utf8(dir) && !codec::trim_whitespace(dir).empty()) return std::filesystem::path{std::string{dir}} / "data.db";
    }
    auto local = platform::local_data_dir();
    if (!local) return tl::unexpected(std::string{"无法获取本地数据目录"});
    return *local / "talv-client" / "data.db";
}

tl::expected<std::filesystem::path, std::string> instance_lock_path() {
    if (auto runtime = platform::runtime_dir()) return *runtime / "talv-client" / "instance.lock";
    auto local = platform::local_data_dir();
    if (!local) return tl::unexpected(std::string{"无法获取本地数据目录"});
    return *local / "talv-client" / "instance.lock";
}

}  // namespace talv::utils
