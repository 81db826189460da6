#pragma once
// What the person at the desk is told when another program holds a port the client needs: the
// API's, so that the user's pages may be talking to that program, or the sidecar's, so that the USB
// keys cannot be used. Plain words: the person may not know what a port is.

#include <cstdint>
#include <optional>

#include "utils/process.hpp"
#include "utils/user_notice.hpp"

namespace talv::startup {

// Another account's program listens on the API port `port`; `uid` is that account's.
utils::UserNotice api_port_of_another_account(std::uint16_t port, std::uint32_t uid);
// Another program of this user's listens on the API port (not a client of this user).
utils::UserNotice api_port_of_another_program(std::uint16_t port, const utils::PortListener& holder);
// The supervisor gave up starting the sidecar, whose port `port` is held by `holder` (none: free,
// the sidecar failed for another reason); `self` is this user's uid.
utils::UserNotice sidecar_given_up(std::uint16_t port, const std::optional<utils::PortListener>& holder, std::uint32_t self);

}  // namespace talv::startup
