#include "logging/log.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

namespace talv::logging {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

// The one output of every logger. It hands each line to the outputs installed at that moment, so a
// pipeline can be replaced while other threads log: the loggers' own sink lists never change.
class PipelineSink final : public spdlog::sinks::sink {
public:
    void install(SinkList sinks) { m_sinks.store(std::make_shared<const SinkList>(std::move(sinks))); }

    void log(const spdlog::details::log_msg& msg) override {
        const auto sinks = m_sinks.load();
        for (const auto& sink : *sinks) {
            if (sink->should_log(msg.level)) sink->log(msg);
        }
    }
    void flush() override {
        const auto sinks = m_sinks.load();
        for (const auto& sink : *sinks) sink->flush();
    }
    // Each output keeps its own format.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::atomic<std::shared_ptr<const SinkList>> m_sinks{std::make_shared<const SinkList>()};
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<PipelineSink> pipeline = std::make_shared<PipelineSink>();
    LevelFilter filter;
};

Registry& registry() {
    // Never destroyed: threads nobody joins may log while the process ends.
    static auto* const instance = new Registry();
    return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(std::string(target), reg.pipeline);
    log->set_level(reg.filter.level_for(log->name()));
    // Errors reach the file at once: the process may be about to end.
    log->flush_on(spdlog::level::err);
    reg.loggers.emplace(std::string(target), log);
    return log;
}

void install_pipeline(std::vector<spdlog::sink_ptr> sinks, LevelFilter filter) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.pipeline->install(std::move(sinks));
    reg.filter = std::move(filter);
    for (auto& [name, log] : reg.loggers) log->set_level(reg.filter.level_for(name));
}

void reset_pipeline() { install_pipeline({}, LevelFilter()); }

void flush_all() { registry().pipeline->flush(); }

}  // namespace talv::logging
