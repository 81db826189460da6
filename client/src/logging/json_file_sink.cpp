/*
 * Turns a log event into one line of JSON and queues it for the writer thread. Formatting happens
 * on the logging thread; the fixed keys are joined by hand, while the message and the logger name
 * pass through the JSON library, which quotes and escapes them.
 */
#include "logging/json_file_sink.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/period_file.hpp"

namespace talv::logging {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        // Critical falls here too, so it is written as ERROR.
        default: return "ERROR";
    }
}

std::string json_text(std::string_view text) {
    // Invalid UTF-8 is replaced rather than refused: a log line must never throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const std::tm t = utc_tm(time);
    auto since_epoch = time.time_since_epoch();
    // Floor rounds down before 1970 too: -0.25 s floors to -1 s and leaves 750000, so the fraction
    // is never negative.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
                      .count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, micros);
}

std::string json_line(const spdlog::details::log_msg& msg) {
    std::string line = "{\"timestamp\":\"";
    line += utc_timestamp(msg.time);
    line += "\",\"level\":\"";
    line += level_text(msg.level);
    line += "\",\"fields\":{\"message\":";
    line += json_text(std::string_view(msg.payload.data(), msg.payload.size()));
    line += "},\"target\":";
    line += json_text(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    line += '}';
    return line;
}

void JsonFileSink::log(const spdlog::details::log_msg& msg) {
    if (!should_log(msg.level)) return;
    // The day is the event's own, so a line still queued at midnight keeps the day it was logged.
    m_writer->try_push(LogLine{utc_day(msg.time), json_line(msg)});
}

}  // namespace talv::logging
