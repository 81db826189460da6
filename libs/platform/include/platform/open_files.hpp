#pragma once
// How many descriptors this process may hold open (RLIMIT_NOFILE). Most systems start a program
// with a soft limit of 1,024 under a much higher hard one: a server that takes every local
// program's connections raises its own, as the system lets it.

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

namespace platform {

// Raises the soft limit to the hard one (to the system's ceiling, fs.nr_open, where the hard limit
// is unlimited); nothing to do when it is there already. Failure: "无法将打开文件数上限从 {} 提高到 {}: {}"
// (the soft limit, the one wanted, the system's text), or "无法读取打开文件数上限: {}".
tl::expected<void, std::string> raise_open_file_limit();

// The soft limit in force (the system's ceiling where it is unlimited): how many descriptors this
// process may hold open at once.
std::size_t open_file_limit();

}  // namespace platform
