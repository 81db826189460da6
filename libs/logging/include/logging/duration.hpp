#pragma once
// The text of an elapsed time in log lines: a decimal number with the largest unit that keeps the
// whole part above zero ("s", "ms", "µs" or "ns"), every fractional digit down to the nanosecond,
// trailing zeros dropped: "1s", "2.217s", "1.043785s", "850ms", "12.3ms", "850µs", "120ns".

#include <chrono>
#include <string>

namespace talv::logging {

// A negative time reads as "0ns".
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace talv::logging
