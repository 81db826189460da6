/*
 * Pins down the text that logging produces and the files it lands in. Messages are built with
 * fixed UTC times, so the JSON lines, the console text and the choice of daily file can be
 * compared exactly, whatever the clock says. The daily file test sends them through a sink and a
 * background writer, lets both go out of scope, and only then reads the folder.
 */
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/json_file_sink.hpp"
#include "logging/logging.hpp"
#include "logging/period_file.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace talv::logging;
using namespace std::chrono;

// Starts from midnight UTC of the given day and adds the rest, so the local time zone plays no
// part.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

// The log_msg keeps views of target and text, not copies. A temporary string passed here lives
// only until the end of the caller's full expression, so use the result within that expression.
spdlog::details::log_msg message(system_clock::time_point time, std::string_view target, spdlog::level::level_enum level,
                                 std::string_view text) {
    return spdlog::details::log_msg(time, spdlog::source_loc{}, target, level, text);
}

TEST(JsonLine, KeysInOrderAndTimestampToTheMicrosecondInUtc) {
    auto line = json_line(message(utc(2025, 3, 7, 8, 9, 10, 123456), "talv_client::logging", spdlog::level::warn,
                                  "say \"hi\"\nnext"));
    EXPECT_EQ(line, R"({"timestamp":"2025-03-07T08:09:10.123456Z","level":"WARN","fields":{"message":"say \"hi\"\nnext"},)"
                    R"("target":"talv_client::logging"})");
    // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
    // wrong order.
    auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));

    // Zero padding everywhere, and every level's name.
    EXPECT_EQ(utc_timestamp(utc(2025, 1, 2, 3, 4, 5, 6)), "2025-01-02T03:04:05.000006Z");
    // Note that spdlog's err is written as ERROR and warn as WARN, not with spdlog's own level
    // names.
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO"},
        {spdlog::level::warn, "WARN"},   {spdlog::level::err, "ERROR"},
    };
    for (auto [level, name] : levels) {
        EXPECT_EQ(nlohmann::json::parse(json_line(message(utc(2025, 1, 1, 0, 0, 0, 0), "t", level, "m")))["level"], name);
    }
}

// The console escapes a message's control characters as the file's JSON does, and DEL and the C1
// controls, which JSON leaves alone but a terminal may act on, the same way; the backslash too, so
// that a name holding the two characters "\n" does not pass for a line break. What would turn or
// break the line, the PIN window leaves out, and so does the console.
TEST(ConsoleText, EscapesControlCharactersAsTheFileDoes) {
    // Covers U+0000 to U+001F and U+007F to U+009F; the printable ASCII between them is skipped.
    for (char32_t cp = 0; cp < 0xA0; ++cp) {
        if (cp >= 0x20 && cp < 0x7F) continue;
        SCOPED_TRACE(static_cast<unsigned>(cp));
        std::string text;
        if (cp < 0x80) {
            text = std::string(1, static_cast<char>(cp));
        } else {
            // Two-byte UTF-8 by hand: for U+0085, 0x85 >> 6 is 2, which gives the bytes C2 85.
            text = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
        const auto in_file = nlohmann::json(text).dump();
        const auto on_console = console_text(text);
        if (cp < 0x20) {
            // dump() puts quotes around the string; cutting one character at each end leaves the
            // bare escape. A line feed dumps as four characters, of which the middle two remain.
            EXPECT_EQ(on_console, in_file.substr(1, in_file.size() - 2));
        } else {
            EXPECT_EQ(on_console, fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
        }
    }
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Each case runs as one whole string, so an escape that swallowed its neighbours would show up
    // in the comparison.
    const Case cases[] = {
        {"plain text and Chinese", "genkey: 开始 PIN 验证 name=demo alg=sm2", "genkey: 开始 PIN 验证 name=demo alg=sm2"},
        {"terminal title and clear screen", "a\x1b]0;title\x07\x1b[2J\nINFO forged",
         "a\\u001b]0;title\\u0007\\u001b[2J\\nINFO forged"},
        {"quotes kept, a backslash escaped", "say \"hi\" \\n", "say \"hi\" \\\\n"},
        {"a byte that is not UTF-8", "a\xFF" "b", "a\uFFFDb"},
        {"line and paragraph separators as spaces", "a\u2028b\u2029c", "a b c"},
        {"bidirectional controls left out",
         "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek\u200Fl\u061Cm", "abcdefghijklm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_text(c.text), c.shown);
    }
}

TEST(DailyFile, NamedByUtcDayAppendedAcrossStartsAndSwitchedAtMidnight) {
    talv::test::TempDir dir;
    const auto before_midnight = utc(2025, 12, 31, 23, 59, 59, 999999);
    const auto after_midnight = utc(2026, 1, 1, 0, 0, 0, 1);
    // Two rounds stand for two starts of the client on one day; the second must add to the file,
    // not empty it.
    for (int start = 0; start < 2; ++start) {
        auto output = PeriodFileOutput::open(dir.path(), std::string(kLogFilePrefix), utc_day(before_midnight));
        ASSERT_TRUE(output) << output.error();
        // The sink is declared after the writer and so goes first; both are gone before the next
        // round opens the same file.
        auto writer = std::make_shared<BackgroundWriter>(std::move(*output));
        JsonFileSink sink(writer);
        sink.log(message(before_midnight, "talv_client", spdlog::level::info, "start " + std::to_string(start)));
    }
    {
        // Opened for the old day, then given one message from each side of midnight. The time
        // inside the message has to pick the file, since the real clock does not move across
        // midnight here.
        auto writer = std::make_shared<BackgroundWriter>(
            std::move(*PeriodFileOutput::open(dir.path(), std::string(kLogFilePrefix), "2025-12-31")));
        JsonFileSink sink(writer);
        sink.log(message(before_midnight, "talv_client", spdlog::level::info, "late"));
        sink.log(message(after_midnight, "talv_client", spdlog::level::info, "new year"));
    }
    auto old_day = talv::test::read_lines(dir.path() / "talv-client.log.2025-12-31");
    auto new_day = talv::test::read_lines(dir.path() / "talv-client.log.2026-01-01");
    // One line from each of the two starts and the late one, in the order they were logged.
    ASSERT_EQ(old_day.size(), 3u);
    EXPECT_NE(old_day[0].find("start 0"), std::string::npos);
    EXPECT_NE(old_day[1].find("start 1"), std::string::npos);
    EXPECT_NE(old_day[2].find("late"), std::string::npos);
    ASSERT_EQ(new_day.size(), 1u);
    EXPECT_NE(new_day[0].find("new year"), std::string::npos);
}

}  // namespace
