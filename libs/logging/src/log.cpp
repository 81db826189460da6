#include "logging/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

namespace talv::logging {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> sinks;
    LevelFilter filter;
};

Registry& registry() {
    // Never destroyed: threads nobody joins may log while the process ends.
    static auto* const instance = new Registry();
    return *instance;
}

void configure(spdlog::logger& log, const Registry& reg) {
    log.sinks() = reg.sinks;
    log.set_level(reg.filter.level_for(log.name()));
    // Errors reach the file at once: the process may be about to end.
    log.flush_on(spdlog::level::err);
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(std::string(target));
    configure(*log, reg);
    reg.loggers.emplace(std::string(target), log);
    return log;
}

void install_pipeline(std::vector<spdlog::sink_ptr> sinks, LevelFilter filter) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks = std::move(sinks);
    reg.filter = std::move(filter);
    for (auto& [name, log] : reg.loggers) configure(*log, reg);
}

void reset_pipeline() { install_pipeline({}, LevelFilter()); }

void flush_all() {
    std::vector<spdlog::sink_ptr> sinks;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        sinks = reg.sinks;
    }
    for (auto& sink : sinks) sink->flush();
}

}  // namespace talv::logging
