#pragma once
// Log lines of every target, kept while the capture lives, as "target level text"; a test waits
// for a line with a bound instead of sleeping. Installs itself as the process's only log output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/log.hpp"

namespace talv::testing {

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()) {
        m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%n %l %v", spdlog::pattern_time_type::local, ""));
        logging::install_pipeline({m_sink}, logging::LevelFilter(spdlog::level::trace));
    }
    ~LogCapture() { logging::reset_pipeline(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_sink->lines_mutex);
        return m_sink->lines;
    }
    // Lines holding `part`.
    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    bool has(std::string_view part) const { return count(part) > 0; }

    // Waits until `count` lines hold `part`; false when `limit` passed first.
    bool wait_for(std::string_view part, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(m_sink->lines_mutex);
        return m_sink->grown.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& line : m_sink->lines) n += line.find(part) != std::string::npos;
            return n >= count;
        });
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::string line(formatted.data(), formatted.size());
            {
                std::lock_guard lock(lines_mutex);
                lines.push_back(std::move(line));
            }
            grown.notify_all();
        }
        void flush_() override {}

        mutable std::mutex lines_mutex;
        std::condition_variable grown;
        std::vector<std::string> lines;
    };

    std::shared_ptr<Sink> m_sink;
};

}  // namespace talv::testing
