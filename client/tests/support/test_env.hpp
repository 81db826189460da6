#pragma once
// Test helpers on top of the temporary folder and environment ones: files written whole, and the
// client's log lines captured.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "testing/temp_env.hpp"

namespace talv::test {

inline void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets (or with nullptr unsets) an environment variable until the end of the scope.
class EnvGuard : public ScopedEnv {
public:
    EnvGuard(const std::string& name, const char* value)
        : ScopedEnv(name.c_str(), value ? std::optional<std::string>(value) : std::nullopt) {}
};

// Routes every client logger into memory at trace level for the scope; lines read "LEVEL text".
class LogCapture {
public:
    LogCapture() {
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
        logging::install_pipeline({m_sink}, *logging::LevelFilter::parse("trace"));
    }
    ~LogCapture() { logging::reset_pipeline(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return m_sink->last_formatted(); }
    bool has(const std::string& line) const {
        for (auto& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    bool has_containing(const std::string& part) const {
        for (auto& l : lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

}  // namespace talv::test
