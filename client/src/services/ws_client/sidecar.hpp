#pragma once
// The sidecar process as the client sees it: its port, read from the sidecar's own configuration
// file, and the supervisor that starts it, watches it and restarts it with back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <platform/process.hpp>
#include <tl/expected.hpp>

#include "async/stop_signal.hpp"
#include "services/ws_client/link_state.hpp"
#include "utils/process.hpp"

namespace talv::services::ws_client {

inline constexpr std::uint16_t kDefaultSidecarPort = 8080;

// The client's view of the sidecar's configuration: only `server.port`, every other key skipped.
struct ServerSection {
    std::uint16_t port = kDefaultSidecarPort;
};
struct VektaServerConfig {
    ServerSection server;
};

// The TOML reader's fault with the place it points at ("… at line L column C").
struct SidecarConfigError {
    std::string message;
};

// `server` must be a table and `port` an integer from 0 to 65535; absent ones take their defaults.
tl::expected<VektaServerConfig, SidecarConfigError> parse_sidecar_config(std::string_view text);

// The configured port, or 8080: with a warning when the file cannot be read or parsed, silently
// when the table or the key is absent.
std::uint16_t read_sidecar_port(const std::filesystem::path& path);

// Where the sidecar started from `sidecar_dir` writes its log and crash reports, found as it finds
// it: VEKTA_LOG_DIR (the sidecar inherits the client's environment), else [log].path of its
// configuration (relative to its folder), else "com.talv.qzrclient/vekta_server" under the local
// application-data folder. Never fails: an unreadable configuration counts as one without a path.
std::filesystem::path sidecar_log_dir(const std::filesystem::path& sidecar_dir);

// The program in the sidecar folder ("vekta_server.exe" on Windows).
inline constexpr const char* kSidecarProgramName = "vekta_server";
std::filesystem::path sidecar_program(const std::filesystem::path& sidecar_dir);

// The child's id (0 while none runs), the shell's stop signal and what the child says of its
// listening socket, all fresh.
struct SidecarCells {
    std::shared_ptr<std::atomic<std::uint32_t>> pid;
    std::shared_ptr<async::StopSignal> stop;
    std::shared_ptr<utils::ListenerNotice> listener;
};
SidecarCells new_sidecar_cells();

// Starts the sidecar program from its folder, without arguments, with the client's environment
// and standard streams, in a session of its own (the terminal's signals are the client's); the
// child is killed when its handle goes, and gets SIGTERM when the client ends. With `listener`, the child is
// handed a pipe to announce its listening socket on, which `listener` reads from then on.
tl::expected<platform::ChildProcess, std::error_code> spawn_sidecar(const std::filesystem::path& sidecar_dir,
                                                                    utils::ListenerNotice* listener = nullptr);

struct SupervisorTimings {
    std::chrono::nanoseconds countdown_step = std::chrono::seconds(1);  // also the unit of the published retry time
    std::chrono::nanoseconds long_run = std::chrono::seconds(30);       // a run this long clears the restart count
    std::chrono::nanoseconds owner_shutdown_limit = std::chrono::seconds(2);
    std::chrono::nanoseconds after_owner_shutdown = std::chrono::milliseconds(300);
    std::chrono::nanoseconds after_owner_kill = std::chrono::milliseconds(200);
    std::function<std::chrono::nanoseconds(std::uint32_t)> backoff;  // empty: backoff_delay
};

// Whether a child that ran for `ran` clears the restart count: a run of `long_run` (30 whole
// seconds) or more does, so 29.9 s still counts as a quick failure.
bool run_clears_restart_count(std::chrono::nanoseconds ran, std::chrono::nanoseconds long_run = std::chrono::seconds(30));

// Clears the port of an earlier sidecar, starts the child, publishes its id and the running flag
// (and has `listener`, when given, read what the child says of its listening socket), waits for its
// end and restarts it with back-off; ends after the stop signal (which ends a back-off at once) or
// after the fourth consecutive quick failure, which it publishes and then tells `gave_up`.
boost::asio::awaitable<void> run_sidecar_supervisor(std::filesystem::path sidecar_dir, std::uint16_t port,
                                                    std::shared_ptr<LinkState> link,
                                                    std::shared_ptr<std::atomic<std::uint32_t>> pid,
                                                    std::shared_ptr<std::atomic<bool>> running,
                                                    std::shared_ptr<async::StopSignal> stop,
                                                    std::shared_ptr<utils::ListenerNotice> listener,
                                                    SupervisorTimings timings = {}, std::function<void()> gave_up = {});

}  // namespace talv::services::ws_client
