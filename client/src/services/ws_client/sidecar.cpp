#include "services/ws_client/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/fatal_signal.hpp>
#include <platform/listener_notice.hpp>

#include "async/runtime.hpp"
#include "logging/duration.hpp"
#include "logging/log.hpp"
#include "services/ws_client/connection.hpp"
#include "utils/process.hpp"

namespace talv::services::ws_client {
namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint32_t kRestartLimit = 3;

asio::awaitable<void> pause(nanoseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

// A listener of this user whose process cannot be seen (an earlier sidecar keeps itself from being
// dumped) is asked to stop; without its id it cannot be terminated. Another user's is left alone.
asio::awaitable<void> ask_hidden_holder(std::uint16_t port, const SupervisorTimings& timings) {
    const auto listeners = utils::port_listeners(port);
    const bool ours = std::any_of(listeners.begin(), listeners.end(), [](const platform::TcpSocketRow& row) {
        return row.owner_pids.empty() && row.uid == ::geteuid();
    });
    if (!ours) co_return;
    auto log = logging::logger("talv_client::services::ws_client::sidecar");
    log->warn("端口 {} 被本用户不可查看的进程占用，尝试优雅关闭", port);
    auto asking = exchange_shutdown_request(port, timings.owner_shutdown_limit);
    if (!co_await std::move(asking)) {
        log->error("端口 {} 的占用进程未响应 shutdown 且不可查看，未终止；请修改 vekta_server 配置更换端口", port);
        co_return;
    }
    log->info("端口 {} 占用进程经 shutdown 优雅退出", port);
    auto pausing = pause(timings.after_owner_shutdown);
    co_await std::move(pausing);
}

// Makes the port free for our child: any owner that is not protected is asked to stop (an
// earlier sidecar, also one whose program file was replaced since, does); one that stays is
// terminated only when it is a sidecar of this user, anything else is left alone.
asio::awaitable<void> clear_port(std::uint16_t port, const std::filesystem::path& program, const SupervisorTimings& timings) {
    auto log = logging::logger("talv_client::services::ws_client::sidecar");
    const auto owner = utils::find_port_owner(port);
    if (!owner) {
        auto asking = ask_hidden_holder(port, timings);
        co_await std::move(asking);
        co_return;
    }
    if (utils::is_protected_pid(*owner)) {
        log->error("端口 {} 被受保护进程 pid={} 占用，拒绝终止；请修改 vekta_server 配置更换端口", port, *owner);
        co_return;
    }
    log->warn("端口 {} 被进程 pid={} 占用，尝试优雅关闭", port, *owner);
    auto asking = exchange_shutdown_request(port, timings.owner_shutdown_limit);
    if (co_await std::move(asking)) {
        log->info("端口 {} 占用进程经 shutdown 优雅退出", port);
        auto pausing = pause(timings.after_owner_shutdown);
        co_await std::move(pausing);
        co_return;
    }
    if (!utils::is_program_of_ours(*owner, program)) {
        log->error("端口 {} 被其他程序 pid={} 占用，未终止；请修改 vekta_server 配置更换端口", port, *owner);
        co_return;
    }
    log->warn("端口 {} 占用进程非 vekta_server 或不可达，强制终止 pid={}", port, *owner);
    try {
        auto killing = async::run_blocking([pid = *owner, program] { utils::kill_process(pid, program); });
        co_await std::move(killing);
    } catch (...) {
        // The outcome is only logged; a failed job changes nothing here.
    }
    auto pausing = pause(timings.after_owner_kill);
    co_await std::move(pausing);
}

}  // namespace

std::filesystem::path sidecar_program(const std::filesystem::path& sidecar_dir) { return sidecar_dir / kSidecarProgramName; }

SidecarCells new_sidecar_cells() {
    return SidecarCells{std::make_shared<std::atomic<std::uint32_t>>(0), std::make_shared<async::StopSignal>(),
                        std::make_shared<utils::ListenerNotice>()};
}

bool run_clears_restart_count(nanoseconds ran, nanoseconds long_run) { return ran >= long_run; }

tl::expected<platform::ChildProcess, std::error_code> spawn_sidecar(const std::filesystem::path& sidecar_dir,
                                                                    utils::ListenerNotice* listener) {
    // Ctrl-C in the terminal the client runs in is the client's to handle: it stops the sidecar in
    // order, and a sidecar that ended on the signal first would read as one that failed.
    constexpr auto session = platform::ChildSession::Own;
    if (listener == nullptr) return platform::spawn_child(sidecar_program(sidecar_dir), sidecar_dir, std::nullopt, session);
    int notice[2];
    if (::pipe2(notice, O_CLOEXEC) != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    auto child = platform::spawn_child(sidecar_program(sidecar_dir), sidecar_dir,
                                       platform::HandedDescriptor{notice[1], platform::kListenerNoticeVariable}, session);
    ::close(notice[1]);
    if (!child) {
        ::close(notice[0]);
        return child;
    }
    listener->watch(notice[0]);
    return child;
}

asio::awaitable<void> run_sidecar_supervisor(std::filesystem::path sidecar_dir, std::uint16_t port, std::shared_ptr<LinkState> link,
                                             std::shared_ptr<std::atomic<std::uint32_t>> pid,
                                             std::shared_ptr<std::atomic<bool>> running,
                                             std::shared_ptr<async::StopSignal> stop,
                                             std::shared_ptr<utils::ListenerNotice> listener, SupervisorTimings timings,
                                             std::function<void()> gave_up) {
    auto log = logging::logger("talv_client::services::ws_client::sidecar");
    const auto backoff = timings.backoff ? timings.backoff : backoff_delay;
    const auto program = sidecar_program(sidecar_dir);
    const auto stopped = [&] {
        if (!stop->raised()) return false;
        log->info("收到停止指令，supervisor 退出");
        return true;
    };
    std::uint32_t restarts = 0;
    while (true) {
        auto clearing = clear_port(port, program, timings);
        co_await std::move(clearing);

        if (auto child = spawn_sidecar(sidecar_dir, listener.get()); !child) {
            log->error("拉起 vekta_server 失败: {}", child.error().message());
            running->store(false);
        } else {
            // Signals sent to an earlier process of this id are not ours to this one.
            utils::forget_signals_sent(child->pid());
            // Logged before it is published, so whoever sees it running finds its start in the log.
            log->info("vekta_server 已启动 (pid={})", child->pid());
            pid->store(child->pid());
            running->store(true);
            const auto started = std::chrono::steady_clock::now();
            auto waiting = utils::wait_for_exit(*child);
            const auto ended = co_await std::move(waiting);
            const auto ran = std::chrono::steady_clock::now() - started;
            running->store(false);
            pid->store(0);
            if (listener) listener->forget();
            const auto how = ended ? *ended : ended.error();
            if (stop->raised()) {
                log->info("vekta_server 子进程退出（应用主动关闭）: {} (运行 {})", how, logging::format_duration(ran));
            } else {
                log->warn("vekta_server 子进程意外退出: {} (运行 {})", how, logging::format_duration(ran));
            }
            // The restart moves the crash report aside; the start after it clears it. Only the
            // signals its crash handlers catch leave a report: a kill (SIGKILL, as the kernel's
            // out-of-memory killer sends) leaves none.
            if (const auto signal = child->end_signal(); signal && !utils::signal_sent(child->pid(), *signal)) {
                if (platform::is_fatal_signal(*signal)) {
                    log->warn("vekta_server 子进程被信号 {} 终止（非本程序发送），崩溃报告将由其下次启动移至 {}，再下一次启动时清除，请及时查看",
                              *signal, (sidecar_log_dir(sidecar_dir) / "last_crash").string());
                } else {
                    log->warn("vekta_server 子进程被信号 {} 终止（非本程序发送），此次运行未留下崩溃报告", *signal);
                }
            }
            utils::forget_signals_sent(child->pid());
            if (run_clears_restart_count(ran, timings.long_run)) restarts = 0;
        }

        if (stopped()) co_return;
        ++restarts;
        if (restarts > kRestartLimit) {
            log->error("vekta_server 连续重启 {} 次仍失败，放弃自动重启", kRestartLimit);
            // No sidecar runs from now on, so no key is ready: a listed one would only lead to a
            // PIN window that cannot succeed. (The lost link has emptied it already; emptied here
            // as well, whatever the link did.)
            store_device_list(*link, {}, false);
            set_link_status(*link, LinkStatus{ConnectionState::SidecarDown, std::nullopt,
                                              std::string("vekta_server 多次重启失败，请重启应用或检查厂商驱动")});
            if (gave_up) gave_up();
            co_return;
        }
        const auto delay = backoff(restarts - 1);
        log->warn("vekta_server 将在 {} 后重启（第 {} 次）", logging::format_duration(delay), restarts);
        std::function<void(std::uint64_t)> publish = [link](std::uint64_t left) {
            set_link_status(*link, LinkStatus{ConnectionState::SidecarDown, left, std::string("vekta_server 进程已退出，正在自动重启")});
        };
        auto counting = count_down(delay, timings.countdown_step, std::move(publish), *stop);
        co_await std::move(counting);
        if (stopped()) co_return;
    }
}

}  // namespace talv::services::ws_client
