#pragma once
// Keeps a line that keeps coming back from filling the log. The first `burst` times a text comes
// it is written as it is; after that at most once per `window`, with the count of the repeats left
// out since the last one written: "{text}（此前 {n} 条相同日志未写入）". A text not seen for a whole
// window starts afresh (and carries the count of the repeats left out before). One limiter serves
// one thread; it remembers at most `capacity` texts, forgetting the longest unseen first.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace talv::logging {

class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(std::size_t burst = 3, Clock::duration window = std::chrono::minutes(1), std::size_t capacity = 32);

    // The line to write for `text` seen at `now`, or nothing when this repeat is left out.
    std::optional<std::string> admit(const std::string& text, Clock::time_point now = Clock::now());

private:
    struct Seen {
        std::size_t written = 0;    // since the text started afresh
        std::size_t left_out = 0;   // since the last line written
        Clock::time_point last_written;
        Clock::time_point last_seen;
    };

    std::size_t m_burst;
    Clock::duration m_window;
    std::size_t m_capacity;
    std::unordered_map<std::string, Seen> m_seen;
};

}  // namespace talv::logging
