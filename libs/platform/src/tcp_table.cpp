#include "platform/tcp_table.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace platform {
namespace {

struct RawRow {
    std::uint16_t port;
    TcpState state;
    std::uint32_t uid;
    std::uint64_t inode;
};

TcpState state_of(unsigned code) {
    // The kernel's numbering (include/net/tcp_states.h).
    switch (code) {
        case 0x01: return TcpState::Established;
        case 0x02: return TcpState::SynSent;
        case 0x03: return TcpState::SynReceived;
        case 0x04: return TcpState::FinWait1;
        case 0x05: return TcpState::FinWait2;
        case 0x06: return TcpState::TimeWait;
        case 0x07: return TcpState::Closed;
        case 0x08: return TcpState::CloseWait;
        case 0x09: return TcpState::LastAck;
        case 0x0A: return TcpState::Listen;
        case 0x0B: return TcpState::Closing;
        default: return TcpState::Other;
    }
}

// Lines: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
// local_address "HEXADDR:HEXPORT".
tl::expected<void, std::string> read_table(const char* path, bool required, std::optional<std::uint16_t> only_port,
                                           std::vector<RawRow>& out) {
    std::ifstream in(path);
    if (!in) {
        if (!required && errno == ENOENT) return {};
        return tl::unexpected(std::string(path) + ": " + std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long port = 0, code = 0, owner = 0;
        try {
            port = std::stoul(local.substr(colon + 1), nullptr, 16);
            code = std::stoul(state, nullptr, 16);
            owner = std::stoul(uid);
        } catch (const std::exception&) {
            continue;
        }
        if (port > 0xFFFF) continue;
        if (only_port && port != *only_port) continue;
        out.push_back(RawRow{static_cast<std::uint16_t>(port), state_of(static_cast<unsigned>(code)),
                             static_cast<std::uint32_t>(owner), inode});
    }
    return {};
}

// Socket inode to the ids of the processes holding it, for the inodes asked about.
std::map<std::uint64_t, std::vector<std::uint32_t>> owners_of(const std::vector<RawRow>& rows) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> owners;
    for (const auto& row : rows) {
        if (row.inode != 0) owners.emplace(row.inode, std::vector<std::uint32_t>{});
    }
    if (owners.empty()) return owners;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::uint32_t pid = 0;
        try {
            pid = static_cast<std::uint32_t>(std::stoul(name));
        } catch (const std::exception&) {
            continue;
        }
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (link_ec || target.rfind("socket:[", 0) != 0) continue;
            std::uint64_t inode = 0;
            try {
                inode = std::stoull(target.substr(8));
            } catch (const std::exception&) {
                continue;
            }
            auto it = owners.find(inode);
            if (it != owners.end() && std::find(it->second.begin(), it->second.end(), pid) == it->second.end()) {
                it->second.push_back(pid);
            }
        }
    }
    return owners;
}

}  // namespace

tl::expected<std::vector<TcpSocketRow>, std::string> read_tcp_table(std::optional<std::uint16_t> only_port) {
    std::vector<RawRow> raw;
    if (auto v4 = read_table("/proc/net/tcp", true, only_port, raw); !v4) return tl::unexpected(v4.error());
    if (auto v6 = read_table("/proc/net/tcp6", false, only_port, raw); !v6) return tl::unexpected(v6.error());
    auto owners = owners_of(raw);
    std::vector<TcpSocketRow> rows;
    rows.reserve(raw.size());
    for (const auto& r : raw) {
        TcpSocketRow row{r.port, r.state, {}, r.uid, r.inode};
        if (auto it = owners.find(r.inode); it != owners.end()) row.owner_pids = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace platform
