#include "utils/process.hpp"

#include <platform/tcp_table.hpp>

#include "logging/log.hpp"

namespace talv::utils {

std::optional<std::uint32_t> find_port_owner(std::uint16_t port) {
    auto rows = platform::read_tcp_table(port);
    if (!rows) {
        logging::logger("talv_client::utils::process")->warn("枚举系统 socket 失败: {}", rows.error());
        return std::nullopt;
    }
    for (const auto& row : *rows) {
        if (row.local_port != port || row.state != platform::TcpState::Listen) continue;
        if (row.owner_pids.empty() || row.owner_pids.front() == 0) continue;
        return row.owner_pids.front();
    }
    return std::nullopt;
}

}  // namespace talv::utils
