#pragma once
// How a child tells its parent which listening socket is its own: the parent hands it a pipe's
// write end (spawn_child's HandedDescriptor, named by kListenerNoticeVariable), and the child writes
// "listening <inode>\n" there once its socket is bound, before it listens. The parent then knows the
// listener by its inode in the system's TCP table, also where it may not look at the child's
// descriptors (a child that keeps itself from being dumped). On Windows the TCP table names the
// owning process itself.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr const char* kListenerNoticeVariable = "TALV_LISTENER_NOTICE_FD";

// In the child: writes the notice of `socket_fd` to the pipe the variable names and closes it; the
// first call of the process only. Nothing when the variable is absent or names no pipe.
void send_listener_notice(int socket_fd);

// In the parent: the inode of a notice line ("listening <inode>\n", the line end included).
std::optional<std::uint64_t> parse_listener_notice(std::string_view line);

}  // namespace platform
