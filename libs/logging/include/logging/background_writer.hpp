#pragma once
// One writer thread per log output, fed through a bounded queue: a logging thread formats its line
// and hands it over, and a full queue drops the line instead of making the logger wait for a disk
// or a console.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace talv::logging {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

struct LogLine {
    std::string period;  // selects the file of a rolling output ("2025-03-07", "2025-03-07-09"); else unused
    std::string text;    // without the line end
};

// Where the writer thread puts lines.
class LineOutput {
public:
    virtual ~LineOutput() = default;
    virtual void write(const LogLine& line) = 0;
    virtual void flush() = 0;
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

}  // namespace talv::logging
