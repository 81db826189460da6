#include "logging/json_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talv::logging {
namespace {

std::tm utc_tm(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm out{};
    ::gmtime_r(&seconds, &out);
    return out;
}

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        default: return "ERROR";
    }
}

std::string json_text(std::string_view text) {
    // Invalid UTF-8 is replaced rather than refused: a log line must never throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string utc_day(std::chrono::system_clock::time_point time) {
    const std::tm t = utc_tm(time);
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const std::tm t = utc_tm(time);
    auto since_epoch = time.time_since_epoch();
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

tl::expected<std::unique_ptr<DailyFileOutput>, std::string> DailyFileOutput::open(std::filesystem::path dir,
                                                                                 const std::string& day) {
    std::unique_ptr<DailyFileOutput> output(new DailyFileOutput(std::move(dir)));
    if (auto opened = output->switch_to(day); !opened) return tl::unexpected(opened.error());
    return output;
}

DailyFileOutput::~DailyFileOutput() {
    if (m_file != nullptr) std::fclose(m_file);
}

tl::expected<void, std::string> DailyFileOutput::switch_to(const std::string& day) {
    const auto path = m_dir / (std::string(kLogFilePrefix) + "." + day);
    // Owner-only like its directory; appended to, never truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return tl::unexpected(std::string(std::strerror(error)));
    }
    if (m_file != nullptr) std::fclose(m_file);
    m_file = file;
    m_day = day;
    return {};
}

void DailyFileOutput::write(const LogLine& line) {
    if (line.day != m_day) {
        // If the new day's file cannot be opened the lines go on into the previous one.
        (void)switch_to(line.day);
    }
    if (m_file == nullptr) return;
    std::fwrite(line.text.data(), 1, line.text.size(), m_file);
    std::fputc('\n', m_file);
}

void DailyFileOutput::flush() {
    if (m_file != nullptr) std::fflush(m_file);
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineOutput> output, std::size_t capacity)
    : m_output(std::move(output)), m_capacity(capacity), m_thread([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool BackgroundWriter::try_push(LogLine line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) return false;
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
    return true;
}

bool BackgroundWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, limit, [this] { return m_queue.empty() && m_in_flight == 0; });
}

void BackgroundWriter::run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty() && m_stopping) break;
        // Take the whole batch so loggers only ever wait for a swap, never for the disk.
        std::deque<LogLine> batch;
        batch.swap(m_queue);
        m_in_flight = batch.size();
        lock.unlock();
        for (const auto& line : batch) m_output->write(line);
        m_output->flush();
        lock.lock();
        m_in_flight = 0;
        if (m_queue.empty()) m_drained.notify_all();
    }
}

void JsonFileSink::log(const spdlog::details::log_msg& msg) {
    if (!should_log(msg.level)) return;
    m_writer->try_push(LogLine{utc_day(msg.time), json_line(msg)});
}

}  // namespace talv::logging
