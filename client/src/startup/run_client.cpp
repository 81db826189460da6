#include "startup/run_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <platform/file_lock.hpp>
#include <platform/folders.hpp>
#include <platform/heap.hpp>
#include <platform/open_files.hpp>

#include "deep_link/register.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "services/ws_client/connection.hpp"
#include "services/ws_client/sidecar.hpp"
#include "startup/port_notices.hpp"
#include "startup/sidecar_shutdown.hpp"
#include "state/pin_state.hpp"
#include "utils/data_dir.hpp"
#include "utils/origin_text.hpp"
#include "utils/pin_channel.hpp"
#include "utils/process.hpp"
#include "utils/version.hpp"

namespace talv::startup {
namespace {

// Qt Widgets paint in software; what can still reach the GPU is OpenGL, so it is pinned to
// software rendering (on Windows Qt's own switch, elsewhere Mesa's).
#ifdef _WIN32
constexpr const char* kRendererVariable = "QT_OPENGL";
constexpr const char* kRendererValue = "software";
#else
constexpr const char* kRendererVariable = "LIBGL_ALWAYS_SOFTWARE";
constexpr const char* kRendererValue = "1";
#endif

// SIGINT, SIGTERM or SIGHUP (the terminal it was started from closed) while the runtime does not
// watch them (early start-up, the last lines of the shutdown) must not kill the client with a
// signal status: remember it instead. A console that can no longer be written (a pipe whose
// reader has gone) costs only the console's lines: SIGPIPE is ignored.
std::atomic<bool> g_quit_requested{false};

extern "C" void remember_quit(int) { g_quit_requested.store(true); }

// While a refused start waits for the person to read why, a quit signal ends it at once.
extern "C" void end_refused_start(int) { ::_exit(1); }

// Started under nohup, the client keeps ignoring the terminal's end.
bool hangup_ignored_at_start() {
    static const bool ignored = [] {
        struct sigaction current {};
        return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }();
    return ignored;
}

void hold_quit_signals() {
    const bool keep_hangup_ignored = hangup_ignored_at_start();
    struct sigaction action {};
    action.sa_handler = remember_quit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    if (!keep_hangup_ignored) ::sigaction(SIGHUP, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

boost::asio::awaitable<void> send_quit(utils::TraySender::Weak tray) {
    if (auto sender = tray.lock()) {
        auto send = sender->send(utils::TrayEvent::Quit);
        co_await std::move(send);
    }
}

// A session end, a closed terminal or `kill` reaches the client as SIGTERM, SIGHUP or SIGINT: they
// take the tray's Quit road, so the shutdown runs in order. The watcher never keeps the tray
// channel open itself.
boost::asio::awaitable<void> quit_on_signals(utils::TraySender::Weak tray) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
    if (!hangup_ignored_at_start()) signals.add(SIGHUP);
    if (g_quit_requested.load()) {
        auto early = send_quit(tray);
        co_await std::move(early);
    }
    while (true) {
        auto wait = signals.async_wait(boost::asio::use_awaitable);
        const int signal_number = co_await std::move(wait);
        logging::logger("talv_client")->info("收到信号 {}，按托盘退出处理", signal_number);
        auto quit = send_quit(tray);
        co_await std::move(quit);
    }
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Another client of this user on this machine holds the lock at `lock`.
struct OtherInstanceRunning {
    std::filesystem::path lock;
};

// This client's lock on being the user's only one. A lock file that cannot be made or locked
// (a folder it may not write) only costs the guard against two clients started at the same
// moment: a WARN line, and the port check decides alone as it did without the lock.
tl::expected<std::optional<platform::ExclusiveFileLock>, OtherInstanceRunning> claim_single_instance(spdlog::logger& log) {
    auto path = utils::instance_lock_path();
    if (!path) {
        log.warn("单实例锁不可用: {}，仅凭端口检查", path.error());
        return std::nullopt;
    }
    auto made = platform::create_private_dir(path->parent_path());
    auto lock = made ? platform::try_lock_exclusive(*path) : tl::unexpected(made.error());
    if (!lock) {
        log.warn("单实例锁不可用: {}: {}，仅凭端口检查", path->string(), lock.error().message());
        return std::nullopt;
    }
    if (!*lock) return tl::unexpected(OtherInstanceRunning{*path});
    return std::move(*lock);
}

// A client of this user runs with its lock in another of the places a lock may lie (started with
// another runtime folder, or without one). A lock taken here to look is let go at once: whoever
// starts meanwhile finds the port taken anyway.
bool client_runs_elsewhere() {
    const auto own = utils::instance_lock_path();
    for (const auto& place : utils::instance_lock_places()) {
        std::error_code ec;
        if ((own && place == *own) || !std::filesystem::is_regular_file(std::filesystem::symlink_status(place, ec))) continue;
        if (auto lock = platform::try_lock_exclusive(place); lock && !*lock) return true;
    }
    return false;
}

// Says a refused start on the desktop before the client ends with exit code 1. The window waits for
// the person, which may take long: the lock is let go first (a start meanwhile is not taken for a
// second client), then the log is written out, and a quit signal ends the client at once.
int refuse_start(const ClientHooks& hooks, const utils::UserNotice& notice, std::optional<platform::ExclusiveFileLock>& lock,
                 std::optional<logging::LogGuard> log_guard) {
    lock.reset();
    log_guard.reset();
    if (!hooks.tell_refusal) return 1;
    struct sigaction action {};
    action.sa_handler = end_refused_start;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    if (!hangup_ignored_at_start()) ::sigaction(SIGHUP, &action, nullptr);
    if (!g_quit_requested.load()) hooks.tell_refusal(notice);
    return 1;
}

// The listener the log names: the first whose process this user may see, else the first.
const utils::PortListener& named_listener(const std::vector<utils::PortListener>& listeners) {
    const auto seen = std::find_if(listeners.begin(), listeners.end(), [](const auto& listener) { return listener.pid.has_value(); });
    return seen != listeners.end() ? *seen : listeners.front();
}

// "pid=N，name" or, for a process this user may not look at, "进程不可查看".
std::string process_text(const utils::PortListener& listener) {
    if (!listener.pid) return "进程不可查看";
    return fmt::format("pid={}，{}", *listener.pid, listener.name.value_or("名称不可读"));
}

// What the supervisor's giving up means for the person at the desk: the USB keys are gone until the
// client starts again. Whoever keeps the sidecar's port taken is named in the log and on the desktop.
std::function<void()> tell_sidecar_given_up(std::uint16_t port, utils::NoticeSender notices) {
    return [port, notices = std::move(notices)] {
        const auto listeners = utils::port_listener_owners(port);
        std::optional<utils::PortListener> holder;
        if (!listeners.empty()) holder = named_listener(listeners);
        const auto self = static_cast<std::uint32_t>(::geteuid());
        auto log = logging::logger("talv_client");
        if (holder && holder->uid != self) {
            log->error("vekta_server 端口 {} 被其他用户的程序占用（uid={}）", port, holder->uid);
        } else if (holder) {
            log->error("vekta_server 端口 {} 被本用户的其他程序占用（{}）", port, process_text(*holder));
        }
        // A full channel means notices nobody has shown yet: this one would only pile on.
        (void)notices.try_send(sidecar_given_up(port, holder, self));
    };
}

}  // namespace

std::optional<std::filesystem::path> locate_sidecar_dir(const SidecarSearch& search) {
    if (search.executable_dir && entry_exists(*search.executable_dir / "server")) return *search.executable_dir / "server";
    if (entry_exists(search.build_dir / "server")) return search.build_dir / "server";
    return std::nullopt;
}

SidecarSearch default_sidecar_search() {
    SidecarSearch search{std::nullopt, TALV_CLIENT_BUILD_DIR};
    if (auto dir = platform::executable_dir()) search.executable_dir = *dir;
    return search;
}

void choose_software_renderer() {
    if (std::getenv(kRendererVariable) == nullptr) ::setenv(kRendererVariable, kRendererValue, 0);
}

int run_client(const ClientHooks& hooks) {
    platform::tune_heap();
    hold_quit_signals();
    choose_software_renderer();

    auto log_guard = logging::init_logging();
    if (!log_guard) {
        std::fprintf(stderr, "日志初始化失败: %s\n", log_guard.error().c_str());
        return 0;
    }
    auto log = logging::logger("talv_client");
    log->info("TALVClient 启动中 (version {})", utils::kClientVersion);
    // Every program of the desk may hold connections to the API: as many descriptors as the system lets us.
    if (auto raised = platform::raise_open_file_limit(); !raised) log->warn("{}", raised.error());

    // Two clients started together both find the port still free: only the holder of this lock,
    // kept to the end of the process, goes on.
    auto instance = claim_single_instance(*log);
    if (!instance) {
        log->warn("已有实例运行（单实例锁 {} 已被占用），本实例退出", instance.error().lock.string());
        return 0;
    }
    // Any listener on the port counts, on any address, also one whose process this user cannot
    // see. The user's pages would talk to it: unless it is this user's client, whose lock lies
    // elsewhere (started with another runtime folder, or without one), that is an error to be
    // seen, not a second start.
    const auto holders = utils::port_listener_owners(kApiPort);
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if (const auto other = std::find_if(holders.begin(), holders.end(), [self](const auto& holder) { return holder.uid != self; });
        other != holders.end()) {
        log->error("端口 {} 被其他用户的程序占用（uid={}），本实例退出", kApiPort, other->uid);
        return refuse_start(hooks, api_port_of_another_account(kApiPort, other->uid), *instance, std::move(*log_guard));
    }
    if (!holders.empty()) {
        if (client_runs_elsewhere()) {
            log->warn("已有实例运行（端口 {} 被占用），本实例退出", kApiPort);
            return 0;
        }
        const auto& holder = named_listener(holders);
        log->error("端口 {} 被本用户的其他程序占用（{}），本实例退出", kApiPort, process_text(holder));
        return refuse_start(hooks, api_port_of_another_program(kApiPort, holder), *instance, std::move(*log_guard));
    }

    // The sealed keys live there: a folder or file that another user could read or swap is not used.
    if (const auto database = utils::resolve_database_path()) {
        if (auto safe = utils::check_data_private(*database); !safe) {
            log->error("数据目录或数据库不安全，拒绝启动: {}", safe.error());
            return 1;
        }
    }

    utils::suffix_list();  // loaded now, so the log says at start which list the PIN window uses
    deep_link::register_url_scheme();

    auto runtime = async::Runtime::create();
    if (!runtime) {
        log->error("无法创建异步运行时: {}", runtime.error());
        return 0;
    }

    auto link_state = services::ws_client::new_link_state();
    auto pin_state = state::new_pin_state();
    auto app_state = services::ws_client::new_app_state();
    auto [tray_sender, tray_receiver] = utils::make_tray_channel();
    auto pin_receiver = utils::init_pin_channel();
    auto [notice_sender, notice_receiver] = utils::make_notice_channel();

    auto signal_sender = tray_sender.weak();
    auto tray = hooks.start_tray(std::move(tray_sender));
    if (!tray) {
        log->error("启动托盘失败: {}", tray.error());
        return 0;
    }

    const auto sidecar_dir = locate_sidecar_dir(hooks.sidecar_search ? *hooks.sidecar_search : default_sidecar_search());
    if (!sidecar_dir) {
        log->error("无法定位 server 目录");
        return 0;
    }
    const auto sidecar_port = services::ws_client::read_sidecar_port(*sidecar_dir / "conf" / "config.toml");
    log->info("vekta_server 端口: {}", sidecar_port);
    const auto cells = services::ws_client::new_sidecar_cells();
    auto running = std::make_shared<std::atomic<bool>>(false);

    auto entered = (*runtime)->enter();
    const auto executor = (*runtime)->executor();
    boost::asio::co_spawn(executor, quit_on_signals(signal_sender), boost::asio::detached);
    // The link's tasks say when they end, so the shutdown can let them finish with the runtime alive.
    auto supervisor_done = std::make_shared<std::promise<void>>();
    auto loop_done = std::make_shared<std::promise<void>>();
    auto supervisor_ended = supervisor_done->get_future();
    auto loop_ended = loop_done->get_future();
    boost::asio::co_spawn(executor,
                          services::ws_client::run_sidecar_supervisor(*sidecar_dir, sidecar_port, link_state, cells.pid,
                                                                      running, cells.stop, cells.listener, {},
                                                                      tell_sidecar_given_up(sidecar_port, notice_sender)),
                          [supervisor_done](std::exception_ptr) { supervisor_done->set_value(); });
    services::ws_client::spawn_connection_loop(executor, link_state, sidecar_port,
                                               services::ws_client::LoopCells{running, cells.stop, cells.pid, cells.listener}, app_state,
                                               {}, [loop_done] { loop_done->set_value(); });
    const auto exit_code = std::make_shared<std::atomic<int>>(0);
    const auto end_with_error = [exit_code, signal_sender, executor] {
        exit_code->store(1);
        boost::asio::co_spawn(executor, send_quit(signal_sender), boost::asio::detached);
    };
    if (hooks.spawn_background) {
        hooks.spawn_background(ClientContext{**runtime, link_state, pin_state, app_state, cells.stop, end_with_error});
    }
    log->info("后台服务已启动，GUI 启动中");

    // The shutdown, in order: after the GUI has ended, or from inside it when it cannot return.
    const auto shut_down = [&] {
        log->info("开始优雅关闭...");
        cells.stop->raise();
        const auto sidecar_pid = cells.pid->load();
        boost::asio::co_spawn(executor,
                              shutdown_sidecar_gracefully(sidecar_pid, sidecar_port, services::ws_client::sidecar_program(*sidecar_dir)),
                              boost::asio::use_future)
            .wait();
        // Nothing that waits on the sidecar may outlive the runtime: the connection goes, waiting
        // calls end, and the link's tasks, whose waits the stop ended, get a moment to finish.
        boost::asio::co_spawn(executor, services::ws_client::close_ws_client(*app_state), boost::asio::use_future).wait();
        (void)loop_ended.wait_for(std::chrono::seconds(1));
        (void)supervisor_ended.wait_for(std::chrono::seconds(1));
        (void)(*tray)->post_exit();
        log->info("优雅关闭完成");
        (*runtime)->shutdown_now();
        hold_quit_signals();
        log->info("TALVClient 已退出");
    };
    // The toolkit would end the process at once; the client ends as after a quit, then leaves
    // without unwinding the toolkit's frames or the objects that still use its display.
    auto display_lost = [&] {
        log->warn("显示连接已断开，GUI 退出");
        shut_down();
        { auto flushed = std::move(*log_guard); }
        ::_exit(exit_code->load());
    };

    if (auto gui = hooks.run_gui(
            GuiStart{link_state, pin_state, app_state, std::move(tray_receiver), std::move(pin_receiver), display_lost,
                     std::move(notice_receiver)});
        gui) {
        log->info("GUI 已退出");
    } else {
        log->error("GUI 运行失败: {}", gui.error());
    }
    shut_down();
    return exit_code->load();
}

}  // namespace talv::startup
