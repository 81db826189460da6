#include "platform/peer_gate.hpp"

#include <unistd.h>

#include <utility>

namespace platform {
namespace {

// Refusals whose owner could not be found share one count; a uid is at most 32 bits.
constexpr std::uint64_t kOwnerUnknown = std::uint64_t{1} << 32;
// Beyond this many uids held apart, every further one shares this count.
constexpr std::size_t kMaxHeld = 64;
constexpr std::uint64_t kOthers = kOwnerUnknown + 1;

// The lookup of the way that works here, announced once.
PeerGate::Lookup probed_lookup(spdlog::logger& log) {
    const auto ways = probe_peer_owner_ways();
    if (ways.way == PeerOwnerWay::SocketDiag) {
        log.info("对端所属用户经 socket 诊断接口（sock_diag）确定");
    } else if (ways.way == PeerOwnerWay::TcpTable) {
        log.warn("{}，对端所属用户改由 /proc/net/tcp 与 /proc/net/tcp6 确定", ways.diag_failure);
    } else {
        log.error("无法确定连接对端所属用户（{}；{}），任何连接都将被拒绝", ways.diag_failure, ways.table_failure);
    }
    // With neither way working, each lookup still tries both: a refusal then names its cause.
    const auto way = ways.way.value_or(PeerOwnerWay::SocketDiag);
    return [way](int fd) { return peer_owner(fd, way); };
}

}  // namespace

PeerGate::PeerGate(std::shared_ptr<spdlog::logger> log) : PeerGate(std::move(log), Options{}) {}

PeerGate::PeerGate(std::shared_ptr<spdlog::logger> log, Options options)
    : m_log(std::move(log)),
      m_served_uid(options.served_uid.value_or(::geteuid())),
      m_lookup(options.lookup ? std::move(options.lookup) : probed_lookup(*m_log)),
      m_log_interval(options.log_interval) {}

bool PeerGate::admits(int fd) {
    const auto owner = m_lookup(fd);
    if (owner && *owner == m_served_uid) return true;
    const auto held_back = line_due(owner ? *owner : kOwnerUnknown);
    if (!held_back) return false;
    if (owner && *held_back == 0) {
        m_log->warn("拒绝其他用户的连接: uid={}（仅服务 uid={}）", *owner, m_served_uid);
    } else if (owner) {
        m_log->warn("拒绝其他用户的连接: uid={}（仅服务 uid={}，此前另有 {} 次未记录）", *owner, m_served_uid,
                    *held_back);
    } else if (*held_back == 0) {
        m_log->warn("拒绝连接，无法确定对端所属用户: {}", owner.error().message);
    } else {
        m_log->warn("拒绝连接，无法确定对端所属用户: {}（此前另有 {} 次未记录）", owner.error().message, *held_back);
    }
    return false;
}

std::optional<std::uint64_t> PeerGate::line_due(std::uint64_t key) {
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    auto held = m_held.find(key);
    if (held == m_held.end() && m_held.size() >= kMaxHeld) held = m_held.find(kOthers);
    if (held == m_held.end()) {
        m_held.emplace(m_held.size() >= kMaxHeld ? kOthers : key, Held{now, 0});
        return std::uint64_t{0};
    }
    if (now - held->second.last_line < m_log_interval) {
        ++held->second.held_back;
        return std::nullopt;
    }
    held->second.last_line = now;
    return std::exchange(held->second.held_back, 0);
}

}  // namespace platform
