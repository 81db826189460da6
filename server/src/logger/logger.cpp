/*
 * Sets up where log lines go and makes sure queued lines are written before the process ends.
 * init_logging clears old log files, starts a BackgroundWriter per output and installs a LineSink
 * for each; a sink formats the line on the logging thread and queues it, and the writer passes it
 * to a file or descriptor. A WriterGuard drains its writer when released. The writers are also
 * kept in a process-wide list, so that end_process can drain them where no destructor will run.
 */
#include "logger/logger.hpp"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <codec/utf8.hpp>
#include <logging/background_writer.hpp>
#include <logging/log.hpp>
#include <logging/period_file.hpp>
#include <platform/fatal_signal.hpp>
#include <platform/folders.hpp>
#include <spdlog/sinks/sink.h>

#include "logger/log.hpp"

namespace talv::server::logger {
namespace {

constexpr auto kHandOverLimit = std::chrono::milliseconds(100);
constexpr auto kFinishLimit = std::chrono::milliseconds(1000);

// Every writer started by init_logging, for end_process.
struct Writers {
    // Guards the list below, which start_writer extends and end_process reads, possibly on
    // different threads.
    std::mutex mutex;
    // Weak, so the list does not keep a writer alive; entries of writers already gone stay and are
    // skipped when lock() returns null.
    std::vector<std::weak_ptr<logging::BackgroundWriter>> writers;
};

Writers& writers() {
    // Never destroyed: end_process may run while other threads still log.
    static auto* const instance = new Writers();
    return *instance;
}

void release_writer(logging::BackgroundWriter& writer) {
    // Queued lines reach the writer as soon as they are queued, so handing over is immediate here;
    // both limits bound the wait for the writer.
    writer.drain(kHandOverLimit + kFinishLimit);
}

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        // Critical is shown as ERROR too. The shorter names above carry a leading space so that
        // the texts line up at five characters.
        default: return "ERROR";
    }
}

enum class LineNumbers { Without, With };
enum class Periods { None, UtcHour };

// Formats on the logging thread and queues the line for its output's writer thread.
class LineSink final : public spdlog::sinks::sink {
public:
    LineSink(std::shared_ptr<logging::BackgroundWriter> writer, Clock clock, LineNumbers numbers, Periods periods)
        : m_writer(std::move(writer)), m_clock(std::move(clock)), m_numbers(numbers), m_periods(periods) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Read once for both the period and the timestamp, so a line stamped just before the full
        // hour cannot be filed under the next one. The period is in UTC while the timestamp is
        // local.
        const auto now = m_clock();
        logging::LogLine line;
        if (m_periods == Periods::UtcHour) line.period = logging::utc_hour(now);
        line.text = local_timestamp(now);
        line.text += ' ';
        line.text += level_text(msg.level);
        line.text += ' ';
        // The number comes from the source location that log::write passes along.
        if (m_numbers == LineNumbers::With) line.text += fmt::format("{}: ", msg.source.line);
        line.text.append(msg.payload.data(), msg.payload.size());
        m_writer->try_push(std::move(line));  // a full queue drops the line
    }
    void flush() override {}
    // The layout is fixed in log(), so patterns and formatters set through spdlog have no effect.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<logging::BackgroundWriter> m_writer;
    Clock m_clock;
    LineNumbers m_numbers;
    Periods m_periods;
};

// Writes lines to a descriptor it does not own: it is never closed here and must stay open as long
// as the writer runs. Text and newline are joined first, so they go out in one write_all call.
class FdOutput final : public logging::LineOutput {
public:
    explicit FdOutput(int fd) : m_fd(fd) {}
    void write(const logging::LogLine& line) override {
        std::string text = line.text;
        text.push_back('\n');
        (void)platform::write_all(m_fd, text.data(), text.size());  // a line that cannot be written is dropped
    }
    void flush() override {}

private:
    int m_fd;
};

spdlog::level::level_enum level_filter(std::int32_t level) {
    // A negative level becomes a huge number and, like 2 and everything above 4, ends up as info.
    switch (static_cast<std::uint32_t>(level)) {
        case 0: return spdlog::level::trace;
        case 1: return spdlog::level::debug;
        case 3: return spdlog::level::warn;
        case 4: return spdlog::level::err;
        default: return spdlog::level::info;
    }
}

std::shared_ptr<logging::BackgroundWriter> start_writer(std::unique_ptr<logging::LineOutput> output) {
    auto writer = std::make_shared<logging::BackgroundWriter>(std::move(output));
    auto& all = writers();
    // Registered before the writer is handed out, so end_process can find each writer that has a
    // user.
    std::lock_guard lock(all.mutex);
    all.writers.push_back(writer);
    return writer;
}

tl::expected<std::shared_ptr<logging::BackgroundWriter>, std::string> start_file_writer(const std::filesystem::path& dir,
                                                                                        const Clock& clock) {
    const auto failed = [](const std::string& cause) {
        return tl::unexpected("initializing rolling file appender failed: " + cause);
    };
    // Owner-only whatever the umask: another user could plant a link where the next file goes.
    if (auto made = platform::create_private_dir(dir); !made) return failed(made.error().message());
    auto output = logging::PeriodFileOutput::open(dir, "log", logging::utc_hour(clock()));
    if (!output) return failed(output.error());
    return start_writer(std::move(*output));
}

bool all_digits(std::string_view text) {
    // Empty text is refused, which keeps a dump name without a number from counting as an
    // artefact.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_log_artefact(std::string_view name) {
    if (name == "panic.log" || name == "crash.log") return true;
    if (name.starts_with("vekta_server-") && name.ends_with(".dmp")) {
        // Cuts off the 13 characters of the prefix and the 4 of ".dmp": a name of 21 characters,
        // "vekta_server-1234.dmp", leaves "1234".
        return all_digits(name.substr(13, name.size() - 13 - 4));
    }
    // The shape is log.YYYY-MM-DD-HH: 4 characters of prefix plus 13, with dashes at 8, 11 and 14.
    // Only digits are checked, not whether they form a real date.
    if (name.size() != 17 || !name.starts_with("log.")) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 11 || i == 14;
        if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

WriterGuard::WriterGuard(std::shared_ptr<logging::BackgroundWriter> writer) : m_writer(std::move(writer)) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
    if (this != &other) {
        // The writer held so far is drained before it is replaced. Without the self-check above,
        // assigning a guard to itself would drain and lose its own writer.
        release();
        m_writer = std::move(other.m_writer);
    }
    return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() {
    // The member is emptied first, so a second release, or the destructor of a moved-from guard,
    // does nothing.
    if (auto writer = std::exchange(m_writer, nullptr)) release_writer(*writer);
}

std::string local_timestamp(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // Rounds down rather than toward zero, so the microseconds are never negative: a quarter
    // second before the epoch becomes second -1 plus 750000.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm local{};
    ::localtime_r(&whole, &local);
    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing and printed separately: an offset of -12600 s gives
    // 210 minutes and is written as -0330.
    const long offset_minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, offset < 0 ? '-' : '+',
                       offset_minutes / 60, offset_minutes % 60);
}

// The first usable source wins: the environment variable, the configured path, the platform's data
// folder, and last a folder relative to the working directory.
std::filesystem::path resolve_log_dir(const config::LogConfig& config) {
    if (const char* env = std::getenv("VEKTA_LOG_DIR"); env != nullptr && *env != '\0' && !codec::check_utf8(env)) {
        return env;
    }
    if (!config.path.empty()) return config.path;
    if (auto base = platform::local_data_dir()) return *base / "com.talv.qzrclient" / "vekta_server";
    return "vekta_server";
}

void empty_log_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Looks at the entry itself and does not follow links, so a link that bears a log file's
        // name is left alone. Subfolders are not entered.
        const auto status = it->symlink_status(ec);
        if (ec) return;
        if (status.type() != std::filesystem::file_type::regular) continue;
        if (!is_log_artefact(it->path().filename().string())) continue;
        // Clearing is best effort: the first entry that cannot be removed ends it, and the caller
        // is not told.
        if (!std::filesystem::remove(it->path(), ec) || ec) return;
    }
}

tl::expected<void, std::string> init_logging(Logger& logger, std::string_view dir, std::int32_t level, std::int32_t mode) {
    const std::filesystem::path path(dir);
    // Must come before the writers start, or it could delete the file that has just been opened.
    // It runs in every mode, even those that write no file.
    empty_log_dir(path);
    const logging::LevelFilter filter(level_filter(level));
    const std::filesystem::path file_dir = dir.empty() ? std::filesystem::path("logs") : path;
    std::vector<spdlog::sink_ptr> sinks;
    switch (mode) {
        case 0: {
            auto file = start_file_writer(file_dir, logger.timer);
            if (!file) return tl::unexpected(file.error());
            // Guard and sink share the writer: the sink queues lines, and the guard drains it when
            // released.
            logger.file_guard.emplace(*file);
            sinks.push_back(std::make_shared<LineSink>(*file, logger.timer, LineNumbers::Without, Periods::UtcHour));
            break;
        }
        case 1: {
            auto out = start_writer(std::make_unique<FdOutput>(logger.stdout_fd));
            logger.stdout_guard.emplace(out);
            sinks.push_back(std::make_shared<LineSink>(out, logger.timer, LineNumbers::Without, Periods::None));
            break;
        }
        case 2: {
            auto out = start_writer(std::make_unique<FdOutput>(logger.stdout_fd));
            logger.stdout_guard.emplace(out);
            auto file = start_file_writer(file_dir, logger.timer);
            if (!file) return tl::unexpected(file.error());
            logger.file_guard.emplace(*file);
            sinks.push_back(std::make_shared<LineSink>(*file, logger.timer, LineNumbers::Without, Periods::UtcHour));
            sinks.push_back(std::make_shared<LineSink>(out, logger.timer, LineNumbers::With, Periods::None));
            break;
        }
        // Any other mode turns logging off and counts as success.
        default: logging::reset_pipeline(); return {};
    }
    // Reached only when every output could be opened; a failure above returns with the previous
    // pipeline untouched.
    logging::install_pipeline(std::move(sinks), filter);
    return {};
}

void end_process(int code) {
    // Strong references are gathered under the lock and drained after it is released: no writer
    // can vanish during the wait, and start_writer on another thread is not held up.
    std::vector<std::shared_ptr<logging::BackgroundWriter>> alive;
    {
        auto& all = writers();
        std::lock_guard lock(all.mutex);
        for (const auto& weak : all.writers) {
            if (auto writer = weak.lock()) alive.push_back(std::move(writer));
        }
    }
    // One after the other, so the limits add up: two writers may take up to 2.2 s.
    for (const auto& writer : alive) release_writer(*writer);
    // _Exit does not flush C streams and runs no destructors or atexit handlers, so whatever must
    // still be written has to be written before it.
    std::fflush(nullptr);
    // Looked at last, so a crash that began while the lines were written out still wins.
    platform::yield_to_fatal_signal();
    std::_Exit(code);
}

}  // namespace talv::server::logger
