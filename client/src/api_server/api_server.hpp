#pragma once
// The local HTTP API: the complete route table, and the server task start-up spawns.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api_server/router.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "state/pin_state.hpp"

namespace talv::api_server {

inline constexpr std::uint16_t kApiPort = 10580;

// The seventeen routes with their extractors, groups and limits, the fallbacks and layers; the
// link state, the PIN state and the application state are every handler's state. No I/O, cannot
// fail.
std::shared_ptr<Router> build_router(std::shared_ptr<services::ws_client::LinkState> link,
                                     std::shared_ptr<state::PinState> pins,
                                     std::shared_ptr<services::ws_client::AppState> app, RouterSettings settings = {});

// An address of the API that could not be bound: as written ("127.0.0.1:10580", "[::1]:10580"),
// and the system's text.
struct BindRefusal {
    std::string address;
    std::string error;
};

// Binds 127.0.0.1:`port`, and [::1]:`port` where the system has an IPv6 loopback, and serves both
// without end; when either cannot be bound, neither is served and `refused` is told which. Returns
// only on failure: "绑定端口 {} 失败: {}", "绑定 [::1]:{} 失败: {}" or "服务运行出错: {}".
boost::asio::awaitable<std::string> serve_api(std::shared_ptr<services::ws_client::LinkState> link,
                                              std::shared_ptr<state::PinState> pins,
                                              std::shared_ptr<services::ws_client::AppState> app,
                                              std::uint16_t port = kApiPort,
                                              std::function<void(BindRefusal)> refused = {});

// Spawns serve_api as a task nobody waits for; its failure is logged "HTTP 服务运行错误: {}". An
// address it cannot bind (another program may hold it and answer the pages) is logged "绑定 {}
// 失败: {}，本实例退出" as well, and `end_client` is called: the client ends rather than leave its
// pages to that program.
void spawn_api_server(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<services::ws_client::LinkState> link, std::shared_ptr<state::PinState> pins,
                      std::shared_ptr<services::ws_client::AppState> app, std::function<void()> end_client);

}  // namespace talv::api_server
