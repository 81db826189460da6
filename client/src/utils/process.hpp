#pragma once
// Operations on the system's processes and its TCP table.

#include <cstdint>
#include <optional>

namespace talv::utils {

// The process listening on local TCP `port` (IPv4 rows first, then IPv6; any local address; only
// the listen state; owner id 0 skipped). None when nobody listens, or when the table cannot be
// read (then a warning is logged and the caller goes on as if the port were free).
std::optional<std::uint32_t> find_port_owner(std::uint16_t port);

}  // namespace talv::utils
