#pragma once
// The real vekta_server in a working folder of its own: its configuration and its log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/temp_env.hpp>

#include "child.hpp"

namespace talv::server::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talv::test::TempDir;

inline constexpr auto kBound = 10s;  // never reached by a passing run

class Startup : public ::testing::Test {
protected:
    void write_config(const std::string& text, const std::string& name = "conf/config.toml") {
        fs::create_directories((m_dir / name).parent_path());
        std::ofstream(m_dir / name) << text;
    }
    // A serving configuration: level info, the log and the vendor libraries in folders of their own.
    std::string serving_config(std::uint16_t port, const std::string& extra = "") {
        fs::create_directories(m_lib);
        return fmt::format("[server]\nport = {}\nlib_dir = \"{}\"\n{}\n[log]\npath = \"{}\"\nlevel = 2\n", port,
                           m_lib.string(), extra, m_logs.string());
    }

    std::string log_text() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_logs, ec)) {
            if (entry.path().filename().string().starts_with("log.")) text += talv::test::read_file(entry.path());
        }
        return text;
    }
    // Waits until the log holds `text`; polls, since the child writes the file.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = kBound) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    TempDir m_dir{"server-startup"};
    fs::path m_logs = m_dir / "logs";
    fs::path m_lib = m_dir / "lib";
    talv::test::ScopedEnv m_no_log_dir{"VEKTA_LOG_DIR", std::nullopt};
};

}  // namespace talv::server::test
