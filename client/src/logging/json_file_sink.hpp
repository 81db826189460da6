#pragma once
// The file side of the log pipeline: each event becomes one JSON line, handed to a background
// writer thread through a bounded queue that drops lines instead of blocking the logging thread.
// The writer appends to one file per UTC day, "talv-client.log.YYYY-MM-DD", in the log directory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <tl/expected.hpp>

namespace talv::logging {

inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::string_view kLogFilePrefix = "talv-client.log";

// "2025-03-07", the UTC day of `time`.
std::string utc_day(std::chrono::system_clock::time_point time);
// "2025-03-07T08:09:10.123456Z", the UTC time of `time` to the microsecond.
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// The file line of one event: keys timestamp, level, fields, target, in this order, no newline.
std::string json_line(const spdlog::details::log_msg& msg);

struct LogLine {
    std::string day;   // selects the file
    std::string text;  // without the newline
};

// Where the writer thread puts lines.
class LineOutput {
public:
    virtual ~LineOutput() = default;
    virtual void write(const LogLine& line) = 0;
    virtual void flush() = 0;
};

// Appends to the day's file in `dir`, switching files when a line of another day comes.
class DailyFileOutput final : public LineOutput {
public:
    // Opens the file of `day` at once, so a directory that refuses files fails here.
    static tl::expected<std::unique_ptr<DailyFileOutput>, std::string> open(std::filesystem::path dir,
                                                                           const std::string& day);
    ~DailyFileOutput() override;
    void write(const LogLine& line) override;
    void flush() override;

private:
    explicit DailyFileOutput(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    tl::expected<void, std::string> switch_to(const std::string& day);

    std::filesystem::path m_dir;
    std::string m_day;
    std::FILE* m_file = nullptr;
};

// One writer thread behind a queue of `capacity` lines.
class BackgroundWriter {
public:
    explicit BackgroundWriter(std::unique_ptr<LineOutput> output, std::size_t capacity = kLogQueueCapacity);
    ~BackgroundWriter();  // writes what is queued, then stops
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the line; false (line dropped) when the queue is full. Never waits for the writer.
    bool try_push(LogLine line);
    // Waits until everything queued so far is written and flushed, at most `limit`.
    bool drain(std::chrono::milliseconds limit);

private:
    void run();

    std::unique_ptr<LineOutput> m_output;
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<LogLine> m_queue;
    std::size_t m_in_flight = 0;  // taken by the writer, not yet written
    bool m_stopping = false;
    std::thread m_thread;
};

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
