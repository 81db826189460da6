#include "server/startup.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <async/event_bus.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <async/watch.hpp>
#include <fmt/format.h>
#include <platform/open_files.hpp>

#include "crash_dump/crash_dump.hpp"
#include "crash_dump/last_crash.hpp"
#include "crash_dump/panic.hpp"
#include "device_ops/ws_direct.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"
#include "server/device_side.hpp"
#include "server/listener.hpp"

namespace talv::server {
namespace {

// ["excelsecu", "longmai"]
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (const auto& name : names) {
        if (text.size() > 1) text += ", ";
        text += fmt::format("\"{}\"", name);
    }
    return text + "]";
}

// A termination signal takes the road of the shutdown request: the watch turns true, connections
// are told, and the main body ends with its log written out and exit code 0.
boost::asio::awaitable<void> shut_down_on_signals(std::shared_ptr<boost::asio::signal_set> signals,
                                                  async::WatchSender<bool> shutdown) {
    while (true) {
        auto waiting = signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const auto [ec, signal_number] = co_await std::move(waiting);
        if (ec) co_return;
        static const auto kLog = log::target("vekta_server::main");
        log::info(*kLog, "收到信号 {}，触发服务优雅关闭", signal_number);
        shutdown.send(true);
    }
}

}  // namespace

std::string config_path_from_args(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") return i + 1 < args.size() ? args[i + 1] : std::string(kDefaultConfigPath);
    }
    return std::string(kDefaultConfigPath);
}

config::AppConfig load_config(const std::string& path) {
    auto config = config::read_config_file(path);
    if (config) return std::move(*config);
    std::error_code ec;
    std::string report;
    if (path == kDefaultConfigPath && !std::filesystem::exists(path, ec)) {
        report = fmt::format("无法加载配置文件: {}\n请创建 conf/config.toml 或使用 --config 指定配置文件路径\n", config.error());
    } else {
        report = fmt::format("无法加载配置文件 '{}': {}\n", path, config.error());
    }
    std::fputs(report.c_str(), stderr);
    logger::end_process(1);
}

boost::asio::awaitable<void> run_server_main(std::vector<std::string> args) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Taken from the start: a signal that comes before the watch exists is kept for it. SIGHUP is
    // the closing of the terminal the sidecar was started from (the client starts it in a session
    // of its own, where none reaches it).
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
    const auto config = load_config(config_path_from_args(args));
    const auto log_dir = logger::resolve_log_dir(config.log);
    // Before the directory is emptied: the report of a crash outlives the restart that follows it.
    const auto left_out = crash_dump::keep_last_crash(log_dir);

    logger::Logger logger;
    // A directory that is not valid text is handed on with replacement characters.
    const std::string log_dir_text = log_dir.string();
    if (auto installed = logger::init_logging(logger, log_dir_text, config.log.level, config.log.mode); !installed) {
        std::fputs((installed.error() + "\n").c_str(), stderr);
        logger::end_process(1);
    }
    static const auto kLog = log::target("vekta_server::main");
    log::info(*kLog, "vekta_server 启动中...");
    // The client's connections and any other local program's: as many descriptors as the system lets us.
    if (auto raised = platform::raise_open_file_limit(); !raised) log::warn(*kLog, "{}", raised.error());
    crash_dump::install_crash_handlers(log_dir);

    std::vector<std::filesystem::path> left_out_dirs;
    for (const auto& crashed : left_out) {
        const auto dir = crashed.library.parent_path();
        std::error_code ec;
        const auto shown = [&](const std::filesystem::path& path) { return std::filesystem::absolute(path, ec).lexically_normal().string(); };
        log::warn(*kLog, "[{}] 厂商库 {} 在上次运行中崩溃（{}），本次启动跳过厂商目录 {}；客户端重新启动后再次加载", dir.filename().string(),
                  shown(crashed.library), crashed.crash, shown(dir));
        left_out_dirs.push_back(dir);
    }
    auto drive_manager = std::make_shared<vekta::DriveManager>();
    auto loaded = drive_manager->load_drives_from_dir(config.server.lib_dir, left_out_dirs);
    if (!loaded) {
        log::error(*kLog, "加载厂商驱动失败: {}", loaded.error().display());
        logger::end_process(1);
    }
    const std::vector<std::string> vendors = std::move(*loaded);
    log::info(*kLog, "已加载 {} 个厂商驱动: {}", vendors.size(), quoted_list(vendors));

    auto [event_tx, first_receiver] = async::make_event_bus<protocol::WsEvent>();
    first_receiver = {};
    auto registry = std::make_shared<device_manager::DeviceRegistry>();
    auto [shutdown_tx, shutdown_rx] = async::make_watch(false);
    boost::asio::co_spawn(executor, shut_down_on_signals(std::move(signals), shutdown_tx), crash_dump::report_task_end);
    auto [inbox_tx, inbox_rx] = async::make_thread_channel<device_manager::ManagerMessage>();
    start_device_manager(*drive_manager, vendors, registry, event_tx, std::move(inbox_rx));

    ServerState state{inbox_tx, drive_manager, registry, event_tx, shutdown_tx, config.server.ws.max_live_secs};
    auto producing = start_device_producers(*drive_manager, vendors, inbox_tx, executor);
    co_await std::move(producing);
    ws_handler::DispatchFn dispatch = [state](ConnectionContext& context, protocol::WsRequest request) {
        return device_ops::dispatch_request(state, context, std::move(request));
    };
    if (config.server.tls) {
        auto serving = serve_tls(state, dispatch, config.server.port, *config.server.tls, std::move(shutdown_rx));
        co_await std::move(serving);
    } else {
        auto serving = serve_plain(state, dispatch, config.server.port, std::move(shutdown_rx));
        co_await std::move(serving);
    }
}

}  // namespace talv::server
