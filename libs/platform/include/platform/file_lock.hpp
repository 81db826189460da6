#pragma once
// An exclusive advisory lock on a file (flock), held by an open descriptor of this process. On
// Windows this is a file opened without sharing.

#include <filesystem>
#include <optional>
#include <system_error>

#include <tl/expected.hpp>

namespace platform {

// Held while the object lives; the system also drops it when the process ends, however it ends.
class ExclusiveFileLock {
public:
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
    ~ExclusiveFileLock();

private:
    explicit ExclusiveFileLock(int fd) : m_fd(fd) {}
    friend tl::expected<std::optional<ExclusiveFileLock>, std::error_code> try_lock_exclusive(const std::filesystem::path& file);

    int m_fd = -1;
};

// Opens `file` (created with mode 0600 when missing; a symbolic link is refused) and takes its lock
// without waiting. None when another open of the file holds the lock, in this process or another;
// the system's error when the file cannot be opened or locked. The descriptor is close-on-exec, so
// a child started afterwards does not keep the lock alive.
tl::expected<std::optional<ExclusiveFileLock>, std::error_code> try_lock_exclusive(const std::filesystem::path& file);

}  // namespace platform
