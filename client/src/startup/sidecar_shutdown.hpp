#pragma once
// What the client does to its sidecar when it exits: asks it to stop over a fresh connection,
// gives it a moment, then makes sure it is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace talv::startup {

struct GracefulShutdownTimings {
    std::chrono::nanoseconds limit = std::chrono::seconds(3);          // the whole shutdown exchange
    std::chrono::nanoseconds after_answer = std::chrono::milliseconds(500);
};

// Nothing for pid 0. Otherwise the shutdown exchange on `port`, and in every case kill_process
// on `pid` (which leaves alone a pid that no longer runs `program`) on the blocking pool.
boost::asio::awaitable<void> shutdown_sidecar_gracefully(std::uint32_t pid, std::uint16_t port, std::filesystem::path program,
                                                         GracefulShutdownTimings timings = {});

}  // namespace talv::startup
