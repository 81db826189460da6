#pragma once
// The connection loop: keeps the client's one WebSocket connection to the sidecar, reconnects with
// back-off, hands replies to the requests waiting for them, follows device events and refreshes
// the list of ready tokens. Also the one-shot shutdown exchange on a connection of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "services/ws_client/client.hpp"
#include "services/ws_client/link_state.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::utils {
class ListenerNotice;
}

namespace talv::services::ws_client {

struct LoopTimings {
    std::chrono::nanoseconds sidecar_wait = std::chrono::seconds(3);   // between attempts while no sidecar runs
    std::chrono::nanoseconds countdown_step = std::chrono::seconds(1); // also the unit of the published retry time
    std::function<std::chrono::nanoseconds(std::uint32_t)> backoff;    // empty: backoff_delay
};

// The cells the loop reads: the supervisor's running flag, child id and the child's listener
// notice, the shell's stop signal.
struct LoopCells {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<async::StopSignal> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> sidecar_pid;
    // What the child said of its listening socket; none given: its listener is known by its id alone.
    std::shared_ptr<utils::ListenerNotice> sidecar_listener;
};

// "ws://127.0.0.1:{port}/ws".
std::string build_ws_url(std::uint16_t port);

// 2^n s for n below 5, else 30 s, times a factor uniform in [0.8, 1.2), at most 30 s.
std::chrono::nanoseconds backoff_delay(std::uint32_t attempt);

// Publishes the whole steps left (truncated) at once and after every step until `delay` has
// passed (so the last publication shows 0); ends at once, publishing no more, when `stop` is raised.
boost::asio::awaitable<void> count_down(std::chrono::nanoseconds delay, std::chrono::nanoseconds step,
                                        std::function<void(std::uint64_t steps_left)> publish,
                                        async::StopSignal& stop);

// Applies one pushed event: an insertion starts a refresh, a removal drops the device's entries
// and the PIN verifications of that device name.
void handle_device_event(const boost::asio::any_io_executor& executor, const std::shared_ptr<LinkState>& link, const std::shared_ptr<WsClient>& client,
                         const WsEvent& event);

// Asks the sidecar for its ready tokens and stores them, unless the connection it asked over has
// gone meanwhile. One exchange at a time in the process; a refresh asked for meanwhile runs once
// after it.
boost::asio::awaitable<void> refresh_devices(std::shared_ptr<LinkState> link, std::shared_ptr<WsClient> client);

// The loop's body: ends only after seeing the stop raised, which ends any of its waits at once. A
// lost connection empties the device list; every connection reads it anew.
boost::asio::awaitable<void> run_connection_loop(std::shared_ptr<LinkState> link, std::uint16_t port, LoopCells cells,
                                                 std::shared_ptr<WsClient> client, LoopTimings timings = {});

// At exit: drops the current connection and ends every waiting call, so nothing that waits on
// the sidecar outlives the runtime.
boost::asio::awaitable<void> close_ws_client(const WsClient& client);

// Starts the loop detached on `executor` (a strand of its own is made); `done` (may be empty)
// runs when the loop has ended.
void spawn_connection_loop(boost::asio::any_io_executor executor, std::shared_ptr<LinkState> link, std::uint16_t port,
                           LoopCells cells, std::shared_ptr<WsClient> client, LoopTimings timings = {},
                           std::function<void()> done = {});

// Sends `shutdown` with confirm=true over a fresh connection to the port and waits for the
// first response, all within `limit`; true only for ok with op "shutdown".
boost::asio::awaitable<bool> exchange_shutdown_request(std::uint16_t port, std::chrono::nanoseconds limit);

}  // namespace talv::services::ws_client
