/*
 * Raises the soft limit on open files as far as the hard limit allows, and reports the soft limit
 * in force. An unlimited value is replaced by the kernel's ceiling, so callers get a finite
 * number.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace platform {
namespace {

// The most a soft limit may be set to when the hard limit is unlimited (the kernel refuses more).
rlim_t system_ceiling() {
    unsigned long long ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    // An unreadable file leaves 0 here, which selects 1048576.
    return ceiling > 0 ? static_cast<rlim_t>(ceiling) : 1024 * 1024;
}

std::string text_of(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

tl::expected<void, std::string> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(fmt::format("无法读取打开文件数上限: {}", text_of(errno)));
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? system_ceiling() : limit.rlim_max;
    // With soft 1024 and hard 4096, 4096 is wanted and set; a soft limit already there is never
    // lowered.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return {};
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return tl::unexpected(fmt::format("无法将打开文件数上限从 {} 提高到 {}: {}", before, wanted, text_of(errno)));
    }
    return {};
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY ? system_ceiling() : limit.rlim_cur);
}

}  // namespace platform
