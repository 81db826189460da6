#pragma once
// The level filter: a default level and levels per target prefix.
// Directive syntax: comma-separated directives, each `level` (the default) or `target=level`, where a
// target names a module path such as `talv_client::tray` and covers every path below it.
// Levels: trace, debug, info, warn, error, off (any letter case).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace talv::logging {

class LevelFilter {
public:
    // Everything at info and above.
    LevelFilter() = default;
    // Every target at `level` and above.
    explicit LevelFilter(spdlog::level::level_enum level) : m_default(level) {}

    // Nothing when any directive does not parse; the caller then keeps the default.
    static std::optional<LevelFilter> parse(std::string_view directives);

    // The level of the longest directive target that is `target` or a module path above it.
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    spdlog::level::level_enum m_default = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> m_targets;
};

}  // namespace talv::logging
