#pragma once
// The local HTTP API: the complete route table, and the server task start-up spawns.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api_server/router.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::api_server {

inline constexpr std::uint16_t kApiPort = 10580;

// The seventeen routes with their extractors, groups and limits, the fallbacks and layers; the
// link state and the application state are every handler's state. No I/O, cannot fail.
std::shared_ptr<Router> build_router(std::shared_ptr<services::ws_client::LinkState> link,
                                     std::shared_ptr<services::ws_client::AppState> app, RouterSettings settings = {});

// Binds 127.0.0.1:`port` and serves without end. Returns only on failure: "绑定端口 {} 失败: {}"
// or "服务运行出错: {}".
boost::asio::awaitable<std::string> serve_api(std::shared_ptr<services::ws_client::LinkState> link,
                                              std::shared_ptr<services::ws_client::AppState> app,
                                              std::uint16_t port = kApiPort);

// Spawns serve_api as a task nobody waits for; its failure is logged "HTTP 服务运行错误: {}".
void spawn_api_server(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<services::ws_client::LinkState> link,
                      std::shared_ptr<services::ws_client::AppState> app);

}  // namespace talv::api_server
