/*
 * Takes an flock on a file without waiting for it, and holds it as long as the returned object
 * keeps the descriptor open.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

tl::expected<std::optional<ExclusiveFileLock>, std::error_code> try_lock_exclusive(const std::filesystem::path& file) {
    // The lock belongs to the open file description, so without O_CLOEXEC an exec'd child could
    // keep it held.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
    // Owned from here, so every way out below closes it.
    ExclusiveFileLock lock(fd);
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return std::optional<ExclusiveFileLock>(std::move(lock));
    // A lock held elsewhere is an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<ExclusiveFileLock>();
    return tl::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace platform
