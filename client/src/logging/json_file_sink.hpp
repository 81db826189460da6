#pragma once
// The file side of the log pipeline: each event becomes one JSON line, handed to a background
// writer thread through a bounded queue that drops lines instead of blocking the logging thread.
// The writer appends to one file per UTC day, "talv-client.log.YYYY-MM-DD", in the log directory
// (a PeriodFileOutput with the prefix kLogFilePrefix).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "logging/background_writer.hpp"

namespace talv::logging {

inline constexpr std::string_view kLogFilePrefix = "talv-client.log";

// "2025-03-07T08:09:10.123456Z", the UTC time of `time` to the microsecond.
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// The file line of one event: keys timestamp, level, fields, target, in this order, no newline.
std::string json_line(const spdlog::details::log_msg& msg);

// The spdlog sink that formats on the logging thread and queues for the writer.
class JsonFileSink final : public spdlog::sinks::sink {
public:
    explicit JsonFileSink(std::shared_ptr<BackgroundWriter> writer) : m_writer(std::move(writer)) {}
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}  // the writer flushes whenever its queue runs empty
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<BackgroundWriter> m_writer;
};

}  // namespace talv::logging
