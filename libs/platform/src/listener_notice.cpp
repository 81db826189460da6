/*
 * Passes a socket's inode number through an inherited pipe as one line of text, and parses such a
 * line back. The sender learns the pipe's descriptor number from an environment variable.
 */
#include "platform/listener_notice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr std::string_view kNoticePrefix = "listening ";

}  // namespace

void send_listener_notice(int socket_fd) {
    static std::atomic<bool> sent{false};
    const char* named = std::getenv(kListenerNoticeVariable);
    // The flag is taken only once the variable is set; the descriptor is closed below, and its
    // number may by then belong to something else.
    if (named == nullptr || sent.exchange(true)) return;
    int fd = -1;
    const std::string_view text(named);
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd); ec != std::errc() || end != text.data() + text.size()) {
        return;
    }
    // Whatever else the descriptor is (one inherited by chance), it is not the parent's pipe.
    struct stat pipe_info {};
    struct stat socket_info {};
    if (fd < 0 || ::fstat(fd, &pipe_info) != 0 || !S_ISFIFO(pipe_info.st_mode)) return;
    if (::fstat(socket_fd, &socket_info) == 0 && S_ISSOCK(socket_info.st_mode)) {
        const std::string line = std::string(kNoticePrefix) + std::to_string(socket_info.st_ino) + "\n";
        (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
}

std::optional<std::uint64_t> parse_listener_notice(std::string_view line) {
    if (!line.starts_with(kNoticePrefix) || !line.ends_with('\n')) return std::nullopt;
    // Of the 15 characters of "listening 4711\n", 10 are prefix and 1 is the newline, which leaves
    // the 4 digits. The prefix ends in a space, so the length cannot go below zero.
    const std::string_view digits = line.substr(kNoticePrefix.size(), line.size() - kNoticePrefix.size() - 1);
    std::uint64_t inode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || inode == 0) return std::nullopt;
    return inode;
}

}  // namespace platform
