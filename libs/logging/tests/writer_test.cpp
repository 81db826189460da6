/*
 * Checks PeriodFileOutput with real files in a temporary folder, and BackgroundWriter with an
 * output the test can hold still. Results are read after the writer's scope ends, because its
 * destructor writes what is queued and joins the thread. StuckOutput and its test meet through two
 * promises: one reports that the first write has begun, the other lets it go on.
 */
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "logging/background_writer.hpp"
#include "logging/period_file.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace talv::logging;
using namespace std::chrono;

// sys_days counts in UTC, so the time zone of the machine has no effect on the expected names.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int millis) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{millis};
}

TEST(PeriodFile, NamedPrefixDotPeriodAppendedAcrossOpensAndSwitchedWithThePeriod) {
    talv::test::TempDir dir;
    // The two times are 200 ms apart, on either side of ten o'clock, so their hour names must
    // differ.
    const auto before = utc(2025, 3, 4, 9, 59, 59, 900);
    const auto after = utc(2025, 3, 4, 10, 0, 0, 100);
    EXPECT_EQ(utc_hour(before), "2025-03-04-09");
    EXPECT_EQ(utc_hour(after), "2025-03-04-10");
    EXPECT_EQ(utc_day(utc(2025, 1, 2, 23, 59, 59, 999)), "2025-01-02");
    // Each round opens the same file again; finding both lines in it later proves that opening
    // appends.
    for (const char* text : {"first", "second"}) {
        auto output = PeriodFileOutput::open(dir.path(), "log", utc_hour(before));
        ASSERT_TRUE(output) << output.error();
        BackgroundWriter writer(std::move(*output));
        writer.try_push({utc_hour(before), text});
    }
    {
        BackgroundWriter writer(std::move(*PeriodFileOutput::open(dir.path(), "log", utc_hour(before))));
        writer.try_push({utc_hour(before), "late"});
        writer.try_push({utc_hour(after), "next hour"});
    }
    EXPECT_EQ(talv::test::read_lines(dir / "log.2025-03-04-09"), (std::vector<std::string>{"first", "second", "late"}));
    EXPECT_EQ(talv::test::read_lines(dir / "log.2025-03-04-10"), (std::vector<std::string>{"next hour"}));

    // open() creates the file but not its folder, so a missing folder is reported with the
    // system's text.
    auto refused = PeriodFileOutput::open(dir / "missing", "log", "2025-03-04-09");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory");
}

// An output that holds the writer thread in its first write until released.
class StuckOutput final : public LineOutput {
public:
    StuckOutput(std::shared_future<void> release, std::promise<void>& entered, std::vector<std::string>& written)
        : m_release(std::move(release)), m_entered(entered), m_written(written) {}
    void write(const LogLine& line) override {
        // Only the first write signals and waits: setting a promise a second time would throw. The
        // flag needs no lock, as only the writer thread calls write().
        if (m_first) {
            m_first = false;
            m_entered.set_value();
            m_release.wait();
        }
        m_written.push_back(line.text);
    }
    void flush() override {}

private:
    std::shared_future<void> m_release;
    // The promise and the vector belong to the test, which declares them before the writer so that
    // they outlive this output.
    std::promise<void>& m_entered;
    std::vector<std::string>& m_written;
    bool m_first = true;
};

TEST(BackgroundWriter, FullQueueDropsNewLinesWithoutWaitingAndDrainWaitsAtMostItsLimit) {
    std::promise<void> release;
    std::promise<void> entered;
    std::vector<std::string> written;
    {
        BackgroundWriter writer(std::make_unique<StuckOutput>(release.get_future().share(), entered, written), 3);
        ASSERT_TRUE(writer.try_push({"d", "0"}));
        entered.get_future().wait();  // the writer now holds line 0 and is stuck
        for (const char* text : {"1", "2", "3"}) EXPECT_TRUE(writer.try_push({"d", text}));
        // The queue holds three lines: the next ones are refused at once, the writer still stuck.
        EXPECT_FALSE(writer.try_push({"d", "4"}));
        EXPECT_FALSE(writer.try_push({"d", "5"}));
        EXPECT_FALSE(writer.drain(std::chrono::milliseconds(20)));
        release.set_value();
        EXPECT_TRUE(writer.drain(std::chrono::seconds(10)));
        // Once drained, the queue takes lines again; this one is written at the latest while the
        // writer is destroyed.
        EXPECT_TRUE(writer.try_push({"d", "6"}));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "2", "3", "6"}));
}

}  // namespace
