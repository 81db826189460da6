#include "server/startup.hpp"

#include <cstdio>
#include <filesystem>

#include <async/event_bus.hpp>
#include <async/watch.hpp>
#include <fmt/format.h>

#include "crash_dump/crash_dump.hpp"
#include "device_ops/ws_direct.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"
#include "server/listener.hpp"

namespace talv::server {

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
    const auto config = load_config(config_path_from_args(args));
    const auto log_dir = logger::resolve_log_dir(config.log);

    logger::Logger logger;
    // A directory that is not valid text is handed on with replacement characters.
    const std::string log_dir_text = log_dir.string();
    if (auto installed = logger::init_logging(logger, log_dir_text, config.log.level, config.log.mode); !installed) {
        std::fputs((installed.error() + "\n").c_str(), stderr);
        logger::end_process(1);
    }
    static const auto kLog = log::target("vekta_server::main");
    log::info(*kLog, "vekta_server 启动中...");
    crash_dump::install_crash_handlers(log_dir);

    auto [event_tx, first_receiver] = async::make_event_bus<protocol::WsEvent>();
    first_receiver = {};
    auto [shutdown_tx, shutdown_rx] = async::make_watch(false);

    ServerState state{event_tx, shutdown_tx, config.server.ws.max_live_secs};
    ws_handler::DispatchFn dispatch = [state](ws_handler::ConnectionContext& context, protocol::WsRequest request) {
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
