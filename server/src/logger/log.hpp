#pragma once
// The sidecar's log calls: each names its logger (target `vekta_server::…`) and records the line
// of the call, which standard output shows in output mode 2. Fields of an event are written into
// the message as " name=value" after its text.
//
//     static const auto kLog = log::target("vekta_server::ws_handler::socket");
//     log::info(*kLog, "WS 连接超时（{}s 无消息）", max_live_secs);
//
// Never pass a PIN, a key or a request body to a log call.

#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace talv::server::log {

// The logger of `name`, shared with every other user of the name; safe to keep in a static.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// A format text checked at compile time, with the place of the call.
template <typename... Args>
struct At {
    template <typename Text>
    consteval At(const Text& text, std::source_location where = std::source_location::current())
        : format(text), where(where) {}
    fmt::format_string<Args...> format;
    std::source_location where;
};

template <typename... Args>
void write(spdlog::logger& logger, spdlog::level::level_enum level, const At<Args...>& at, Args&&... args) {
    if (!logger.should_log(level)) return;
    logger.log(spdlog::source_loc{at.where.file_name(), static_cast<int>(at.where.line()), at.where.function_name()},
               level, at.format, std::forward<Args>(args)...);
}

template <typename... Args>
void trace(spdlog::logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {
    write<Args...>(logger, spdlog::level::trace, at, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(spdlog::logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {
    write<Args...>(logger, spdlog::level::debug, at, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {
    write<Args...>(logger, spdlog::level::info, at, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {
    write<Args...>(logger, spdlog::level::warn, at, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {
    write<Args...>(logger, spdlog::level::err, at, std::forward<Args>(args)...);
}

}  // namespace talv::server::log
