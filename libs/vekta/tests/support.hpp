#pragma once
// Helpers of the device library's tests: a private library directory holding copies of the software
// token's variants, a lookup that records the names asked for, and a sink that keeps log lines.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/log.hpp"
#include "vekta/library.hpp"

namespace vekta::test {

namespace fs = std::filesystem;

// The built variant `name` of the software token (full, excelsecu, longmai, nodecrypt, no_devauth, ...).
inline fs::path variant_path(std::string_view name) {
    return fs::path(SOFTSKF_VARIANTS_DIR) / std::string(name) / "skf.so";
}

// A fresh folder of this test's own under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::temp_directory_path() /
                 fmt::format("vekta-{}-{}.{}", ::getpid(), info->test_suite_name(), info->name());
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

    // Copies the variant into <dir>/<vendor>/<file> (copies keep apart; links would share one object).
    fs::path add_variant(std::string_view vendor, std::string_view variant, std::string_view file = "skf.so") const {
        const auto dir = m_path / std::string(vendor);
        fs::create_directories(dir);
        const auto to = dir / std::string(file);
        fs::copy_file(variant_path(variant), to, fs::copy_options::overwrite_existing);
        return to;
    }

    // Writes `text` to <dir>/<relative>, making the folders on the way.
    fs::path add_file(const fs::path& relative, std::string_view text = "not a library\n") const {
        const auto to = m_path / relative;
        fs::create_directories(to.parent_path());
        std::ofstream(to, std::ios::binary) << text;
        return to;
    }

private:
    fs::path m_path;
};

// A lookup around a library's own that records every name asked for.
class RecordingSource {
public:
    explicit RecordingSource(LibraryHandle library)
        : m_library(std::move(library)), m_source([this](const char* name) {
              std::lock_guard lock(m_mutex);
              m_asked.emplace_back(name);
              return m_library->symbol(name);
          }) {}

    const SymbolSource& source() const { return m_source; }
    std::vector<std::string> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    LibraryHandle m_library;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
    SymbolSource m_source;
};

// Log lines of every target as "target level text" while it lives.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        m_sink->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%n %l %v", spdlog::pattern_time_type::local, ""));
        talv::logging::install_pipeline({m_sink}, talv::logging::LevelFilter(spdlog::level::trace));
    }
    ~LogCapture() { talv::logging::reset_pipeline(); }
    std::vector<std::string> lines() const { return m_sink->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

}  // namespace vekta::test
