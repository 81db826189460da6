#pragma once
// Texts from outside (names, device names, subjects, request ids) as log lines carry them: whole
// up to a bound, else cut there with the full length after it, so a request cannot make one log
// line as large as its body.

#include <cstddef>
#include <string>
#include <string_view>

namespace talv::logging {

// Bytes of an outside text that a log line carries.
inline constexpr std::size_t kOutsideTextBound = 256;

// `text` unchanged when it has at most 256 bytes; otherwise its first bytes up to 256, cut on a
// UTF-8 boundary, then "…(共 N 字节)" with N the full length in bytes.
std::string bounded(std::string_view text);

}  // namespace talv::logging
