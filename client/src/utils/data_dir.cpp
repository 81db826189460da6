#include "utils/data_dir.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/folders.hpp"
#include "utils/utf8.hpp"

namespace talv::utils {

tl::expected<std::filesystem::path, std::string> resolve_database_path() {
    if (const char* value = std::getenv("TALV_DATA_DIR")) {
        std::string_view dir{value};
        if (!check_utf8(dir) && !trim_whitespace(dir).empty()) return std::filesystem::path{std::string{dir}} / "data.db";
    }
    auto local = platform::local_data_dir();
    if (!local) return tl::unexpected(std::string{"无法获取本地数据目录"});
    return *local / "talv-client" / "data.db";
}

}  // namespace talv::utils
