/*
 * Decides for each arrival of a text whether it is written, from the counts and times kept for
 * that text in m_seen. admit() finds or creates the entry, restarts its burst after a quiet
 * window, then either returns the text or adds one to the count left out.
 */
#include "logging/repeat_limit.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace talv::logging {
namespace {

std::string with_left_out(const std::string& text, std::size_t left_out) {
    return left_out == 0 ? text : fmt::format("{}（此前 {} 条相同日志未写入）", text, left_out);
}

}  // namespace

// Both limits are at least 1. With a capacity of 0 the first admit() would try to erase from an
// empty map.
RepeatLimiter::RepeatLimiter(std::size_t burst, Clock::duration window, std::size_t capacity)
    : m_burst(std::max<std::size_t>(burst, 1)), m_window(window), m_capacity(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::string> RepeatLimiter::admit(const std::string& text, Clock::time_point now) {
    auto found = m_seen.find(text);
    if (found == m_seen.end()) {
        if (m_seen.size() >= m_capacity) {
            m_seen.erase(std::min_element(m_seen.begin(), m_seen.end(),
                                          [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; }));
        }
        found = m_seen.emplace(text, Seen{}).first;
    } else if (now - found->second.last_seen >= m_window) {
        // Only the burst restarts; left_out stays, to be reported by the line about to be written.
        found->second.written = 0;
    }
    Seen& seen = found->second;
    seen.last_seen = now;
    // With a burst of 3 and a window of a minute, writes at 0, 100 and 200 ms use up the burst. A
    // repeat at 60,199 ms is 59,999 ms after the last write and is left out; one at 60,200 ms is
    // written.
    if (seen.written < m_burst || now - seen.last_written >= m_window) {
        ++seen.written;
        seen.last_written = now;
        return with_left_out(text, std::exchange(seen.left_out, 0));
    }
    ++seen.left_out;
    return std::nullopt;
}

}  // namespace talv::logging
