/*
 * Writes a duration in the largest unit from s down to ns that gives a whole part of at least one,
 * with an exact fraction from integer division and remainder.
 */
#include "logging/duration.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace talv::logging {
namespace {

// `whole`, then `fraction` as `digits` decimals with its trailing zeros dropped, then `unit`.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        // The padding keeps the place value: 1,043,785,000 ns leaves the fraction 43785000, padded
        // to 043785000 and trimmed to give 1.043785s.
        std::string decimals = fmt::format("{:0{}}", fraction, digits);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += '.';
        text += decimals;
    }
    text += unit;
    return text;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero; cast straight to unsigned it would become a huge one.
    const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
    if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, 9, "s");
    if (ns >= kMilli) return decimal(ns / kMilli, ns % kMilli, 6, "ms");
    if (ns >= kMicro) return decimal(ns / kMicro, ns % kMicro, 3, "\u00b5s");
    return decimal(ns, 0, 0, "ns");
}

}  // namespace talv::logging
