/*
 * Appends log lines to a file named after the period each line carries, and builds the UTC day and
 * hour names used as periods. Both open() and write() go through switch_to(), the first for the
 * starting file, the second when a line's period differs from the current one. The file and
 * m_period change together, and only once the new file is open, so a failed switch leaves the old
 * pair in use.
 */
#include "logging/period_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace talv::logging {

std::tm utc_tm(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm out{};
    ::gmtime_r(&seconds, &out);
    return out;
}

std::string utc_day(std::chrono::system_clock::time_point time) {
    const std::tm t = utc_tm(time);
    // std::tm counts years from 1900 and months from 0: 2025-03-07 arrives as 125, 2 and 7.
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string utc_hour(std::chrono::system_clock::time_point time) {
    const std::tm t = utc_tm(time);
    return fmt::format("{:04}-{:02}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour);
}

tl::expected<std::unique_ptr<PeriodFileOutput>, std::string> PeriodFileOutput::open(std::filesystem::path dir,
                                                                                   std::string prefix,
                                                                                   const std::string& period) {
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<PeriodFileOutput> output(new PeriodFileOutput(std::move(dir), std::move(prefix)));
    if (auto opened = output->switch_to(period); !opened) return tl::unexpected(opened.error());
    return output;
}

PeriodFileOutput::~PeriodFileOutput() = default;

tl::expected<void, std::string> PeriodFileOutput::switch_to(const std::string& period) {
    const auto path = m_dir / (m_prefix + "." + period);
    // Owner-only like its directory; appended to, never truncated, never written through a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        // close() may change errno, so the reason fdopen failed is kept first.
        const int error = errno;
        ::close(fd);
        return tl::unexpected(std::string(std::strerror(error)));
    }
    // Closes the previous file, which also writes out what its buffer still holds. The stream now
    // owns fd.
    m_file.reset(file);
    m_period = period;
    return {};
}

void PeriodFileOutput::write(const LogLine& line) {
    // After a failed switch m_period is still the old one, so the next line of the new period
    // tries the open again.
    if (line.period != m_period) {
        // If the new period's file cannot be opened the lines go on into the previous one.
        (void)switch_to(line.period);
    }
    if (!m_file) return;
    std::fwrite(line.text.data(), 1, line.text.size(), m_file.get());
    std::fputc('\n', m_file.get());
}

void PeriodFileOutput::flush() {
    if (m_file) std::fflush(m_file.get());
}

}  // namespace talv::logging
