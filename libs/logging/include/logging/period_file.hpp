#pragma once
// A rolling log file: lines go to "prefix.period" in one folder, and a line of a new period opens
// that period's file. The period is the caller's text: a UTC day for the client
// ("talv-client.log.2025-03-07"), a UTC hour for the sidecar ("log.2025-03-07-09").

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "logging/background_writer.hpp"

namespace talv::logging {

// The UTC calendar fields of `time`.
std::tm utc_tm(std::chrono::system_clock::time_point time);
// "2025-03-07", the UTC day of `time`.
std::string utc_day(std::chrono::system_clock::time_point time);
// "2025-03-07-09", the UTC day and hour of `time`.
std::string utc_hour(std::chrono::system_clock::time_point time);

// Appends to "prefix.period" in `dir` (owner-only when created), switching files when a line of
// another period comes. The folder must exist.
class PeriodFileOutput final : public LineOutput {
public:
    // Opens the file of `period` at once, so a folder that refuses files fails here (the system's text).
    static tl::expected<std::unique_ptr<PeriodFileOutput>, std::string> open(std::filesystem::path dir,
                                                                             std::string prefix,
                                                                             const std::string& period);
    ~PeriodFileOutput() override;
    void write(const LogLine& line) override;
    void flush() override;

private:
    PeriodFileOutput(std::filesystem::path dir, std::string prefix) : m_dir(std::move(dir)), m_prefix(std::move(prefix)) {}
    tl::expected<void, std::string> switch_to(const std::string& period);

    std::filesystem::path m_dir;
    std::string m_prefix;
    std::string m_period;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file{nullptr, &std::fclose};
};

}  // namespace talv::logging
