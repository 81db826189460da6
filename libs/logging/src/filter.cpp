/*
 * Turns a comma-separated string of directives into a default level and a list of levels per
 * target, then tells which level a target gets. Parsing is all or nothing: one bad directive
 * rejects the whole string, while empty pieces are skipped. Lookup takes the longest directive
 * target that covers the asked one and falls back to the default.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

namespace talv::logging {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    // Module paths: identifier characters joined by "::".
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') continue;
        // A pair of colons may not stand at either end: "a::b" passes, while "::x", "a::" and the
        // single colon of "a:b" fail. The extra step below skips the second colon.
        if (c == ':' && i + 1 < target.size() && target[i + 1] == ':' && i > 0 && i + 2 < target.size()) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (target.size() < directive_target.size()) return false;
    if (target.substr(0, directive_target.size()) != directive_target) return false;
    // After the shared prefix the target must end or go on with "::", so "talv_client::tray"
    // covers "talv_client::tray::windows_backend" but not "talv_client::trayx".
    return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
    LevelFilter filter;
    std::size_t start = 0;
    // Start may equal the size, for an empty string or after a trailing comma. That turn sees an
    // empty piece, and start = end + 1 then goes past the size and ends the loop.
    while (start <= directives.size()) {
        auto end = directives.find(',', start);
        if (end == std::string_view::npos) end = directives.size();
        auto directive = trim(directives.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(directive);
            if (!level) return std::nullopt;
            // A bare level sets the default, so the last of several bare levels wins.
            filter.m_default = *level;
            continue;
        }
        auto target = trim(directive.substr(0, eq));
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.m_targets.emplace_back(std::string(target), *level);
    }
    return filter;
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
    spdlog::level::level_enum level = m_default;
    std::size_t best = 0;
    bool found = false;
    // Later directives for the same target win, as in reading them left to right.
    for (const auto& [directive_target, directive_level] : m_targets) {
        // Two covering targets of equal length are the same text, so >= lets the later one replace
        // the earlier. A shorter one never displaces a longer one, whatever their order.
        if (covers(directive_target, target) && (!found || directive_target.size() >= best)) {
            best = directive_target.size();
            level = directive_level;
            found = true;
        }
    }
    return level;
}

}  // namespace talv::logging
