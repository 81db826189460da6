/*
 * Checks format_duration() against a table that runs from hours down to a negative nanosecond,
 * each with its exact text.
 */
#include <gtest/gtest.h>

#include "logging/duration.hpp"

namespace {

using talv::logging::format_duration;
using namespace std::chrono;

TEST(FormatDuration, LargestUnitWithEveryFractionalDigitAndNoTrailingZeros) {
    struct Case {
        nanoseconds elapsed;
        const char* text;
    };
    // Several rows sit at the edge of a unit: 999,999,999 ns stays 999.999999ms instead of
    // rounding up to 1s, and 1 ms is already "1ms". Two hours give 7200s because no unit above the
    // second exists.
    const Case cases[] = {
        {seconds(1), "1s"},
        {milliseconds(2217), "2.217s"},
        {microseconds(1'043'785), "1.043785s"},
        {nanoseconds(12'503'412'345), "12.503412345s"},
        {seconds(1) + nanoseconds(1), "1.000000001s"},
        {milliseconds(850), "850ms"},
        {microseconds(12'300), "12.3ms"},
        {nanoseconds(999'999'999), "999.999999ms"},
        {milliseconds(1), "1ms"},
        {microseconds(850), "850µs"},
        {nanoseconds(1'500), "1.5µs"},
        {nanoseconds(120), "120ns"},
        {nanoseconds(0), "0ns"},
        {nanoseconds(-5), "0ns"},
        {hours(2), "7200s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_duration(c.elapsed), c.text);
    }
}

}  // namespace
