/*
 * Runs the server's logger end to end and compares the exact bytes it produces. A fixture supplies
 * a temporary log directory, a pipe in place of standard output and a clock the test sets by hand.
 * A test builds a logger on these, passes it to init_logging with a level and a mode, logs some
 * lines, then reads back the files or the pipe. Output is read after the logger's scope has ended,
 * except in the full-queue test, which drains the pipe while logging goes on. Separate tests cover
 * which old files get deleted and how the log directory is chosen.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <logging/log.hpp>
#include <testing/temp_env.hpp>

#include "logger/log.hpp"
#include "logger/logger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talv::server::logger::Logger;
using talv::server::logger::init_logging;
using talv::test::ScopedEnv;
using talv::test::TempDir;

// 2025-03-04 09:59:59.900000 UTC, 17:59:59.9 in the fixture's time zone.
constexpr auto kBeforeTen = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 9h + 59min + 59s + 900ms;

// Owns both ends for the whole test, so the logger can be destroyed and rebuilt on the same write
// end.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) m_read = fds[0], m_write = fds[1];
    }
    ~Pipe() {
        ::close(m_read);
        ::close(m_write);
    }
    int write_end() const { return m_write; }
    // Everything written so far (the writer has been released).
    std::string drain() const {
        ::fcntl(m_read, F_SETFL, O_NONBLOCK);
        std::string out;
        char buffer[65536];
        // The write end is still open in this object, so an empty pipe would block instead of
        // reporting end of file. With O_NONBLOCK the read returns -1 there, which ends the loop.
        for (ssize_t got; (got = ::read(m_read, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
    int read_end() const { return m_read; }

private:
    int m_read = -1;
    int m_write = -1;
};

class Logging : public ::testing::Test {
protected:
    // POSIX zone strings count hours west of Greenwich as positive, so "CST-8" is eight hours east
    // and prints as +0800. It is set again before each test, which undoes a zone that another test
    // left behind.
    void SetUp() override {
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
        set_now(kBeforeTen);
    }
    // Runs before the fixture's members are destroyed, so the pipe and the clock still exist while
    // the pipeline is reset.
    void TearDown() override { talv::logging::reset_pipeline(); }

    // A logger whose clock reads m_now and whose standard output is m_stdout.
    Logger make_logger() {
        Logger logger;
        // Reads m_now on each call, so set_now also moves the clock of a logger that is already
        // running. The lambda holds the fixture's address, so the logger must not outlive the
        // fixture.
        logger.timer = [this] {
            return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_now.load()));
        };
        logger.stdout_fd = m_stdout.write_end();
        return logger;
    }
    void set_now(std::chrono::system_clock::time_point time) {
        m_now.store(std::chrono::duration_cast<std::chrono::system_clock::duration>(time.time_since_epoch()).count());
    }

    static void log_each_level(int& first_line) {
        static const auto kLog = talv::server::log::target("vekta_server::test");
        namespace log = talv::server::log;
        // Gives the line number of the trace call just below. The test adds 0 to 4 to it for the
        // five levels, so these calls must stay on adjoining lines in this order, with nothing put
        // between them.
        first_line = __LINE__ + 1;
        log::trace(*kLog, "t {}", 1);
        log::debug(*kLog, "d");
        log::info(*kLog, "收到 op 请求 id={} op={}", "7", "get_vendors");
        log::warn(*kLog, "w");
        log::error(*kLog, "e");
    }

    TempDir m_dir{"server-logger"};
    Pipe m_stdout;
    // The clock as a raw tick count, because an atomic can hold a plain number; it may be changed
    // while a logger is reading it.
    std::atomic<std::chrono::system_clock::rep> m_now{0};
};

std::string file_text(const fs::path& path) { return talv::test::read_file(path); }

TEST_F(Logging, LinesPerLevelInEachMode) {
    const std::string kStamp = "2025-03-04T17:59:59.900000+0800";
    // The level is right-aligned to five characters, hence two spaces before INFO and WARN but one
    // before TRACE, DEBUG and ERROR.
    const std::string kPlain = kStamp + " TRACE t 1\n" + kStamp + " DEBUG d\n" + kStamp + "  INFO 收到 op 请求 id=7 op=get_vendors\n" +
                               kStamp + "  WARN w\n" + kStamp + " ERROR e\n";
    // File names carry the UTC hour, 09, while the stamps inside show local time, 17:59.
    const auto file = m_dir / "log.2025-03-04-09";
    struct Case {
        int mode;
        bool in_file, on_stdout;
    };
    for (const auto c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
        SCOPED_TRACE(c.mode);
        int line = 0;
        {
            auto logger = make_logger();
            ASSERT_TRUE(init_logging(logger, m_dir.path().string(), 0, c.mode).has_value());
            log_each_level(line);
        }
        talv::logging::reset_pipeline();
        // A missing file counts as empty text, so mode 1 passes whether or not a file was created.
        EXPECT_EQ(fs::exists(file) ? file_text(file) : std::string(), c.in_file ? kPlain : "");
        std::string expected_stdout;
        if (c.mode == 1) expected_stdout = kPlain;
        // With both outputs on, only standard output gets the source line number; the file keeps
        // the plain form.
        if (c.mode == 2) {
            const auto at = [&](int offset) { return std::to_string(line + offset) + ": "; };
            expected_stdout = kStamp + " TRACE " + at(0) + "t 1\n" + kStamp + " DEBUG " + at(1) + "d\n" + kStamp + "  INFO " +
                              at(2) + "收到 op 请求 id=7 op=get_vendors\n" + kStamp + "  WARN " + at(3) + "w\n" + kStamp +
                              " ERROR " + at(4) + "e\n";
        }
        EXPECT_EQ(m_stdout.drain(), expected_stdout);
        // The next mode must start without this file, or old text would be taken for its output.
        fs::remove(file);
    }
}

TEST_F(Logging, LevelFilter) {
    struct Case {
        std::int32_t level;
        std::vector<std::string_view> written;
    };
    // Levels 0 to 4 are thresholds from TRACE up to ERROR. Values outside that range, here 7 and
    // -1, behave like 2, which is INFO.
    const Case kCases[] = {
        {0, {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
        {1, {"DEBUG", "INFO", "WARN", "ERROR"}},
        {2, {"INFO", "WARN", "ERROR"}},
        {3, {"WARN", "ERROR"}},
        {4, {"ERROR"}},
        {7, {"INFO", "WARN", "ERROR"}},
        {-1, {"INFO", "WARN", "ERROR"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        {
            auto logger = make_logger();
            ASSERT_TRUE(init_logging(logger, m_dir.path().string(), c.level, 1).has_value());
            int line = 0;
            log_each_level(line);
        }
        const auto text = m_stdout.drain();
        // These views point into text, which must stay alive and unchanged until the comparison.
        std::vector<std::string_view> levels;
        for (std::string_view rest = text; !rest.empty();) {
            const auto end = rest.find('\n');
            // The stamp takes 31 characters and a space follows, so the level field starts at
            // index 32. For " INFO" the next line strips the padding blank.
            auto level = rest.substr(32, 5);
            levels.push_back(level.substr(level.find_first_not_of(' ')));
            rest.remove_prefix(end + 1);
        }
        EXPECT_EQ(levels, c.written);
    }
}

TEST_F(Logging, EachHourHasItsFile) {
    {
        auto logger = make_logger();
        ASSERT_TRUE(init_logging(logger, m_dir.path().string(), 3, 0).has_value());
        static const auto kLog = talv::server::log::target("vekta_server::test");
        talv::server::log::warn(*kLog, "before");
        // 09:59:59.9 plus 200 ms is 10:00:00.1 UTC, so the same logger has to switch files. The
        // first line must keep its 59.9 stamp even though the clock moves right after the call.
        set_now(kBeforeTen + 200ms);
        talv::server::log::warn(*kLog, "after");
    }
    EXPECT_EQ(file_text(m_dir / "log.2025-03-04-09"), "2025-03-04T17:59:59.900000+0800  WARN before\n");
    EXPECT_EQ(file_text(m_dir / "log.2025-03-04-10"), "2025-03-04T18:00:00.100000+0800  WARN after\n");
}

TEST_F(Logging, OffsetsWestOfGreenwichAndHalfHours) {
    ::setenv("TZ", "XST+3:30", 1);
    ::tzset();
    // "XST+3:30" lies west of Greenwich: 09:59:59.900001 less 3 h 30 min is 06:29:59.900001. The
    // extra microsecond proves that the sixth decimal is kept.
    EXPECT_EQ(talv::server::logger::local_timestamp(kBeforeTen + 1us), "2025-03-04T06:29:59.900001-0330");
}

TEST_F(Logging, ModesWithoutFileStillEmptyTheDirectory) {
    // Mode 1 writes to standard output alone and mode 5 writes nowhere, yet both must clear old
    // logs on start.
    for (const int mode : {1, 5}) {
        SCOPED_TRACE(mode);
        std::ofstream(m_dir / "log.2025-01-01-00") << "old";
        std::ofstream(m_dir / "panic.log") << "old";
        {
            auto logger = make_logger();
            ASSERT_TRUE(init_logging(logger, m_dir.path().string(), 3, mode).has_value());
            static const auto kLog = talv::server::log::target("vekta_server::test");
            talv::server::log::error(*kLog, "x");
        }
        EXPECT_TRUE(fs::is_empty(m_dir.path()));
        EXPECT_EQ(m_stdout.drain().empty(), mode == 5);
    }
}

TEST_F(Logging, MissingDirectoryIsCreatedAndAFileInTheWayFails) {
    const auto nested = m_dir / "a/b";
    {
        auto logger = make_logger();
        ASSERT_TRUE(init_logging(logger, nested.string(), 3, 0).has_value());
    }
    // No line was logged, so the file must already be created during initialization.
    EXPECT_TRUE(fs::exists(nested / "log.2025-03-04-09"));

    // A regular file where the directory should be makes both file-writing modes return an error,
    // and its content must survive.
    std::ofstream(m_dir / "plain") << "x";
    for (const int mode : {0, 2}) {
        auto logger = make_logger();
        auto result = init_logging(logger, (m_dir / "plain").string(), 3, mode);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("initializing rolling file appender failed: ")) << result.error();
        EXPECT_EQ(file_text(m_dir / "plain"), "x");
    }
}

TEST_F(Logging, OnlyOurOwnArtefactsAreDeleted) {
    const auto outside = m_dir / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_directory(m_dir / "logs");
    fs::create_directory(m_dir / "sub");
    std::ofstream(m_dir / "sub" / "panic.log") << "keep";
    // A directory whose name matches a log file must be kept as well.
    fs::create_directory(m_dir / "log.2025-01-01-01");
    const std::vector<std::string> kOurs = {"log.2024-12-31-23", "panic.log", "crash.log", "vekta_server-4242.dmp"};
    // Near misses of the names above: no hour, a letter in the hour, no number, a letter in the
    // number.
    const std::vector<std::string> kForeign = {"notes.txt", "log.2024-12-31", "log.2024-12-31-2x", "vekta_server-.dmp",
                                               "vekta_server-12a.dmp", "config.toml"};
    for (const auto& name : kOurs) std::ofstream(m_dir / name) << "old";
    for (const auto& name : kForeign) std::ofstream(m_dir / name) << "keep";
    // The loop above created crash.log as a regular file; it has to go first, since create_symlink
    // fails on an existing name.
    fs::remove(m_dir / "crash.log");
    fs::create_symlink(outside, m_dir / "crash.log");  // a link with our name stays, and so does its target

    talv::server::logger::empty_log_dir(m_dir.path());

    for (const auto& name : kOurs) {
        // fs::exists follows the link and would find outside.txt, so this name is checked
        // separately with is_symlink.
        if (name == "crash.log") continue;
        EXPECT_FALSE(fs::exists(m_dir / name)) << name;
    }
    for (const auto& name : kForeign) EXPECT_TRUE(fs::exists(m_dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(m_dir / "crash.log"));
    EXPECT_EQ(file_text(outside), "keep");
    EXPECT_EQ(file_text(m_dir / "sub" / "panic.log"), "keep");
    EXPECT_TRUE(fs::is_directory(m_dir / "log.2025-01-01-01"));
    EXPECT_TRUE(fs::is_directory(m_dir / "logs"));
}

TEST_F(Logging, FullQueueDropsWithoutBlocking) {
    constexpr int kLines = 140'000;  // more than the queue holds, while the pipe stays unread
    std::string drained;
    {
        auto logger = make_logger();
        ASSERT_TRUE(init_logging(logger, m_dir.path().string(), 3, 1).has_value());
        static const auto kLog = talv::server::log::target("vekta_server::test");
        for (int i = 0; i < kLines; ++i) talv::server::log::warn(*kLog, "{}", i);
        // Every call returned although the writer is stuck on the full pipe; now let it go and
        // mark the end with a line that finds room once the queue has emptied.
        std::atomic<bool> seen_end{false};
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(m_stdout.read_end(), buffer, sizeof buffer)) > 0;) {
                drained.append(buffer, static_cast<std::size_t>(got));
                // Checked after each read, so it stops only when the data so far finishes with the
                // end marker.
                if (drained.ends_with(" WARN end\n")) break;
            }
            seen_end.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!seen_end.load() && std::chrono::steady_clock::now() < deadline) {
            // The marker itself can be dropped while the queue is full, so it is sent again every
            // 10 ms until the reader sees it or 20 seconds pass.
            talv::server::log::warn(*kLog, "end");
            std::this_thread::sleep_for(10ms);
        }
        if (!seen_end.load()) {
            reader.detach();
            FAIL() << "the writer never got going again";
        }
        // The reader appends to drained, so it must finish before the count below.
        reader.join();
    }
    long numbered = 0;
    // The step of 6 is the length of " WARN ". Markers are left out, so only the numbered lines
    // count.
    for (std::size_t at = 0; (at = drained.find(" WARN ", at)) != std::string::npos; at += 6) {
        if (drained.compare(at + 6, 4, "end\n") != 0) ++numbered;
    }
    // Fewer than 140,000 proves that lines were dropped; the lower bound proves that a large
    // backlog was still kept and written.
    EXPECT_LT(numbered, kLines);
    EXPECT_GE(numbered, 128'000);
}

TEST(LogDir, ResolutionOrder) {
    TempDir data{"server-xdg"};
    ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    talv::server::config::LogConfig config;
    struct Case {
        std::string_view name;
        std::optional<std::string> env;
        std::string path;
        fs::path expected;
    };
    // The variable comes first, then the configured path, then a folder under XDG_DATA_HOME. An
    // empty variable or one with the byte 0xff, which is never valid UTF-8, counts as unset, and a
    // relative path is returned as it stands.
    const Case kCases[] = {
        {"variable wins", "/tmp/from-env", "/tmp/from-config", "/tmp/from-env"},
        {"empty variable", "", "/tmp/from-config", "/tmp/from-config"},
        {"variable not UTF-8", "/tmp/\xff", "/tmp/from-config", "/tmp/from-config"},
        {"neither", std::nullopt, "", data.path() / "com.talv.qzrclient" / "vekta_server"},
        {"path only", std::nullopt, "relative/logs", "relative/logs"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        ScopedEnv env("VEKTA_LOG_DIR", c.env);
        config.path = c.path;
        EXPECT_EQ(talv::server::logger::resolve_log_dir(config), c.expected);
    }
    // With neither XDG_DATA_HOME nor HOME there is no base directory, so the result is a bare
    // relative name.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_env("VEKTA_LOG_DIR", std::nullopt);
    config.path.clear();
    EXPECT_EQ(talv::server::logger::resolve_log_dir(config), fs::path("vekta_server"));
}

}  // namespace
