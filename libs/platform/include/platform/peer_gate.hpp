#pragma once
// Who a loopback server serves: the connections whose peer socket belongs to one user, by default
// the user this process runs as. Both programs ask it once per accepted connection, before reading
// a byte of it. A refusal is one WARN line naming the peer's uid, bounded: the first refusal of a
// uid is written, then at most one line per interval for it, with the count of those held back.
// Made without a lookup of its own, it first finds which way owners are found here and says so in
// one line: INFO for the socket diagnostics, WARN for the TCP tables, ERROR when neither works
// (then every connection is refused).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <spdlog/logger.h>
#include <tl/expected.hpp>

#include "platform/peer_owner.hpp"

namespace platform {

class PeerGate {
public:
    using Clock = std::chrono::steady_clock;
    using Lookup = std::function<tl::expected<std::uint32_t, PeerOwnerError>(int fd)>;

    struct Options {
        std::optional<std::uint32_t> served_uid;  // the effective uid of this process unless given
        Lookup lookup;                            // peer_owner the way probe_peer_owner_ways finds, unless given
        Clock::duration log_interval = std::chrono::seconds(60);
    };

    // Serves this process's own user, refusals written to `log`.
    explicit PeerGate(std::shared_ptr<spdlog::logger> log);
    PeerGate(std::shared_ptr<spdlog::logger> log, Options options);

    // Whether the connected socket `fd` is to be served. A peer whose owner cannot be found is
    // refused too: serving it would let anyone in wherever the lookup fails.
    bool admits(int fd);

    std::uint32_t served_uid() const { return m_served_uid; }

private:
    // Whether a line for `key` is due now; if so, how many refusals of it were held back before.
    std::optional<std::uint64_t> line_due(std::uint64_t key);

    struct Held {
        Clock::time_point last_line;
        std::uint64_t held_back = 0;
    };

    std::shared_ptr<spdlog::logger> m_log;
    std::uint32_t m_served_uid;
    Lookup m_lookup;
    Clock::duration m_log_interval;
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Held> m_held;
};

}  // namespace platform
