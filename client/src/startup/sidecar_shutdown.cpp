/*
 * Ends the sidecar in two steps: a shutdown request with a time limit, then a kill whether or not
 * the request succeeded. An answered request earns the process a pause to leave by itself; a
 * failed one goes straight to the kill. The runtime has to stay alive until this ends, as the
 * timer and the blocking job run on it.
 */
#include "startup/sidecar_shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "logging/log.hpp"
#include "services/ws_client/connection.hpp"
#include "utils/process.hpp"

namespace talv::startup {
namespace asio = boost::asio;

asio::awaitable<void> shutdown_sidecar_gracefully(std::uint32_t pid, std::uint16_t port, std::filesystem::path program,
                                                  GracefulShutdownTimings timings) {
    if (pid == 0) co_return;
    auto log = logging::logger("talv_client");
    auto asking = services::ws_client::exchange_shutdown_request(port, timings.limit);
    if (co_await std::move(asking)) {
        log->info("vekta_server shutdown 请求成功，等待进程退出 pid={}", pid);
        asio::steady_timer timer(co_await asio::this_coro::executor, timings.after_answer);
        // as_tuple returns a timer error as a value, so a cancelled wait still reaches the kill.
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    } else {
        log->warn("vekta_server 优雅关闭失败，将强制终止 pid={}", pid);
    }
    try {
        auto killing = async::run_blocking([pid, program] { utils::kill_process(pid, program); });
        co_await std::move(killing);
    } catch (...) {
        // Its outcome is logged by kill_process; a failed job is not acted on.
    }
}

}  // namespace talv::startup
