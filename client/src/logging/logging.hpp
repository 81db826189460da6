#pragma once
// Setting up the log pipeline at start-up: the log directory under the local application-data
// folder ("talv-client/logs", owner-only), the day's file behind the background writer, coloured
// console lines on standard error, the level filter from TALV_LOG, and the crash hook.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "logging/filter.hpp"
#include "logging/json_file_sink.hpp"

namespace talv::logging {

// Keeps the background writer running; releasing it writes out the queued lines and leaves
// only the console output.
class LogGuard {
public:
    explicit LogGuard(std::shared_ptr<BackgroundWriter> writer) : m_writer(std::move(writer)) {}
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&&) noexcept = default;
    ~LogGuard();

private:
    std::shared_ptr<BackgroundWriter> m_writer;
};

// A message as a console line carries it: control characters escaped as the file's JSON escapes
// them ("\n", "\t", "\u001b"), DEL and C1 controls as "\u007f" to "\u009f", the backslash as "\\",
// a byte that is not UTF-8 as U+FFFD; bidirectional controls left out and U+2028, U+2029 as a
// space, as the PIN window shows them. So no text a caller sent can start a line, steer the
// terminal, pass for an escape or turn the line around.
std::string console_text(std::string_view message);

// The filter of the environment: TALV_LOG when set and valid, else info.
LevelFilter filter_from_environment();

// The log directory: local application data, "talv-client", "logs". TALV_DATA_DIR does not move it.
tl::expected<std::filesystem::path, std::string> log_directory();

// Installs the pipeline and the crash hook. Errors: "无法获取本地数据目录",
// "创建日志目录失败: {}", or the system's text when the day's file cannot be opened; nothing is
// installed then.
tl::expected<LogGuard, std::string> init_logging();

// The crash hook: one ERROR line "panic: {}\nbacktrace:\n{}" (target talv_client::logging),
// written out before the process goes on to die.
void log_panic(const std::string& description, const std::string& backtrace);

}  // namespace talv::logging
