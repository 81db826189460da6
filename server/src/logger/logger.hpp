#pragma once
// Logging of the sidecar: the log directory (emptied of the previous run's artefacts at every
// start), the level filter and output mode of the configuration, and the outputs: the hourly UTC
// file "log.YYYY-MM-DD-HH" and standard output, each behind its own writer thread. Lines read
// "2025-03-04T17:59:59.900000+0800  WARN message name=value": local time, never colour.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <unistd.h>

#include "config/config.hpp"

namespace talv::logging {
class BackgroundWriter;
}

namespace talv::server::logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Keeps one output's writer thread; releasing it writes out the queued lines, waiting at most
// 100 ms to reach the writer and then at most 1 s for it to finish.
class WriterGuard {
public:
    explicit WriterGuard(std::shared_ptr<logging::BackgroundWriter> writer);
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&& other) noexcept;
    ~WriterGuard();

private:
    void release();
    std::shared_ptr<logging::BackgroundWriter> m_writer;
};

// "2025-03-04T17:59:59.900000+0800": local time, six fractional digits, the offset without a colon.
std::string local_timestamp(std::chrono::system_clock::time_point time);

// Owned by the main body from the start of logging to its end.
class Logger {
public:
    // Logger::new: no outputs yet, the system clock as timer.
    Logger() = default;

    std::optional<WriterGuard> stdout_guard;
    std::optional<WriterGuard> file_guard;
    Clock timer = [] { return std::chrono::system_clock::now(); };
    int stdout_fd = STDOUT_FILENO;  // where standard-output lines go (a pipe in tests)
};

// VEKTA_LOG_DIR when set, valid UTF-8 and not empty; else [log].path when not empty; else
// "com.talv.qzrclient/vekta_server" under the local application-data folder; else "vekta_server".
std::filesystem::path resolve_log_dir(const config::LogConfig& config);

// Empties `dir` of the sidecar's own artefacts, then installs the outputs of `mode` (0 file,
// 1 standard output, 2 both, any other none) with the filter of `level` (0 trace .. 4 error, any
// other info) as the process's log pipeline. An empty `dir` puts the file into "logs".
// Error: "initializing rolling file appender failed: {}" when the file cannot be created.
tl::expected<void, std::string> init_logging(Logger& logger, std::string_view dir, std::int32_t level, std::int32_t mode);

// Whether a file name is one of the sidecar's own artefacts in its log directory: "log.YYYY-MM-DD-HH",
// "panic.log", "crash.log", "vekta_server-<digits>.dmp".
bool is_log_artefact(std::string_view name);

// Deletes the top-level regular files "log.YYYY-MM-DD-HH", "panic.log", "crash.log" and
// "vekta_server-<digits>.dmp", in listing order; never recurses or follows a link, leaves every
// other entry, and stops silently at the first failure.
void empty_log_dir(const std::filesystem::path& dir);

// Writes out every output's queued lines as a guard's release does, then ends the process with
// `code` at once: no static destructor runs, so threads nobody joins never meet one. A fatal
// signal being reported on another thread wins: the process waits for its report and ends by it.
[[noreturn]] void end_process(int code);

}  // namespace talv::server::logger
