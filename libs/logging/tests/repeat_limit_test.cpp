#include <gtest/gtest.h>

#include "logging/repeat_limit.hpp"

namespace {

using talv::logging::RepeatLimiter;
using namespace std::chrono_literals;

// A text seen at each of the times (milliseconds from a start), and what is written each time (""
// for nothing); the limiter lets three through, then one a minute.
TEST(RepeatLimiter, ALineThatKeepsComingIsWrittenThreeTimesThenOnceAMinuteWithTheCountLeftOut) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> seen;
    };
    const Case cases[] = {
        {"a spin of ten a second",
         {{0, "x"}, {100, "x"}, {200, "x"}, {300, ""}, {400, ""}, {60'199, ""}, {60'200, "x（此前 3 条相同日志未写入）"},
          {60'300, ""}, {120'200, "x（此前 1 条相同日志未写入）"}}},
        {"no repeats left out", {{0, "x"}, {1'000, "x"}, {2'000, "x"}, {62'000, "x"}}},
        {"a minute of quiet starts afresh, with what was left out",
         {{0, "x"}, {1'000, "x"}, {2'000, "x"}, {3'000, ""}, {63'000, "x（此前 1 条相同日志未写入）"}, {64'000, "x"}, {65'000, "x"},
          {66'000, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatLimiter limiter;
        const auto start = RepeatLimiter::Clock::now();
        for (const auto& [at, written] : c.seen) {
            SCOPED_TRACE(at);
            const auto now = start + std::chrono::milliseconds(at);
            EXPECT_EQ(limiter.admit("x", now).value_or(""), written);
        }
    }
}

TEST(RepeatLimiter, TextsAreCountedApartAndTheLongestUnseenIsForgottenFirst) {
    RepeatLimiter limiter(1, 1min, 2);
    const auto start = RepeatLimiter::Clock::now();
    EXPECT_EQ(limiter.admit("a", start), "a");
    EXPECT_EQ(limiter.admit("b", start + 1s), "b");
    EXPECT_EQ(limiter.admit("a", start + 2s), std::nullopt);
    EXPECT_EQ(limiter.admit("b", start + 3s), std::nullopt);
    // A third text takes the place of "a", seen longest ago, which then starts afresh.
    EXPECT_EQ(limiter.admit("c", start + 4s), "c");
    EXPECT_EQ(limiter.admit("a", start + 5s), "a");
    EXPECT_EQ(limiter.admit("c", start + 6s), std::nullopt);
}

}  // namespace
