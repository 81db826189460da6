/*
 * Builds the logging pipeline and takes it down again. Start-up opens the day's file, wraps it in
 * a background writer and installs it beside a console sink that escapes control characters. The
 * returned guard holds the writer, while a global weak reference under a mutex lets the crash hook
 * find it. On a crash the panic line goes through the same pipeline, then the hook waits a bounded
 * time for the writer.
 */
#include "logging/logging.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <platform/crash.hpp>
#include <platform/folders.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "codec/utf8.hpp"
#include "logging/log.hpp"
#include "logging/period_file.hpp"

namespace talv::logging {
namespace {

constexpr auto kTarget = "talv_client::logging";

// The writer the crash hook drains before the process dies.
std::mutex g_writer_mutex;
// Weak, so that this global cannot keep the writer alive once the guard lets go of it.
std::weak_ptr<BackgroundWriter> g_writer;

// INFO and WARN get a leading space, so each level text is five characters wide and messages line
// up.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

class ConsoleMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto text = console_text(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ConsoleMessageFlag>(); }
};

spdlog::sink_ptr console_sink() {
    // Colours always: the console is for people watching a terminal, the file never has them.
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::always);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The custom flags stand for the level (*) and the escaped message (&); only the level sits
    // between %^ and %$, the range that is coloured.
    formatter->add_flag<LevelFlag>('*').add_flag<ConsoleMessageFlag>('&').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %&");
    sink->set_formatter(std::move(formatter));
    return sink;
}

void crash_hook(const platform::CrashReport& report) { log_panic(report.description, report.backtrace); }

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string console_text(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t pos = 0; pos < message.size();) {
        const auto step = codec::decode_utf8(message, pos);
        // Skips a single byte, so decoding resumes at the next one: a stray 0xFF before "ok" gives
        // U+FFFD and then "ok".
        if (!step.valid) {
            out += "\uFFFD";
            pos += 1;
            continue;
        }
        const char32_t cp = step.code_point;
        if (is_bidi_control(cp)) {
            // Left out, as the PIN window leaves them out: they would turn the line around them.
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += ' ';
        } else if (cp == '\\') {
            // Escaped too, so that no text of a message can pass for one of the escapes below.
            out += "\\\\";
        } else if (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F)) {
            out += message.substr(pos, step.length);
        } else if (cp == '\b') {
            out += "\\b";
        } else if (cp == '\f') {
            out += "\\f";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        }
        pos += step.length;
    }
    return out;
}

LevelFilter filter_from_environment() {
    const char* value = std::getenv("TALV_LOG");
    if (value == nullptr) return LevelFilter();
    // A value that does not parse counts as unset.
    return LevelFilter::parse(value).value_or(LevelFilter());
}

LogGuard::~LogGuard() {
    // A moved-from guard holds no writer and must leave the pipeline alone.
    if (!m_writer) return;
    // Comes first: the installed file sink holds the writer too, and while it does, the reset
    // below would not drop the last reference.
    install_pipeline({console_sink()}, filter_from_environment());
    {
        std::lock_guard lock(g_writer_mutex);
        g_writer.reset();
    }
    m_writer.reset();  // the last reference: its destructor writes out the queue
}

tl::expected<std::filesystem::path, std::string> log_directory() {
    auto base = platform::local_data_dir();
    if (!base) return tl::unexpected(std::string("无法获取本地数据目录"));
    return *base / "talv-client" / "logs";
}

tl::expected<LogGuard, std::string> init_logging() {
    auto dir = log_directory();
    if (!dir) return tl::unexpected(dir.error());
    if (auto made = platform::create_private_dir(*dir); !made) {
        return tl::unexpected("创建日志目录失败: " + made.error().message());
    }
    // Opened before anything is installed, so a failure here leaves logging as it was.
    auto output = PeriodFileOutput::open(*dir, std::string(kLogFilePrefix), utc_day(std::chrono::system_clock::now()));
    if (!output) return tl::unexpected(output.error());
    auto writer = std::make_shared<BackgroundWriter>(std::move(*output));

    install_pipeline({console_sink(), std::make_shared<JsonFileSink>(writer)}, filter_from_environment());
    {
        std::lock_guard lock(g_writer_mutex);
        // Set before the crash hook goes in, so that a crash right after finds the writer to
        // drain.
        g_writer = writer;
    }
    platform::install_crash_hooks(crash_hook);
    logger(kTarget)->info("日志系统已初始化，日志目录: {}", dir->string());
    return LogGuard(std::move(writer));
}

void log_panic(const std::string& description, const std::string& backtrace) {
    // The newlines do not split the line: the console sink and the JSON file both write them as
    // \n.
    logger(kTarget)->error("panic: {}\nbacktrace:\n{}", description, backtrace);
    std::shared_ptr<BackgroundWriter> writer;
    {
        std::lock_guard lock(g_writer_mutex);
        // A strong copy keeps the writer alive through the drain, which runs after the mutex is
        // released; it is null once the writer is gone or if none was set.
        writer = g_writer.lock();
    }
    // The process is about to end: give the writer a moment to put the line on disk.
    if (writer) writer->drain(std::chrono::milliseconds(2000));
}

}  // namespace talv::logging
