#pragma once
// One request to the sidecar over the current connection: tagged with a fresh id, answered by the
// reply carrying that id within a time limit.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "services/ws_client/client.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::services::ws_client {

// How long the client waits for the sidecar's reply to one operation (tests may set their own).
inline constexpr std::uint64_t kSidecarOperationLimitSecs = 15;

// The reply whatever its `ok`, or "发送 WS 请求失败: {}" (no connection, send failed),
// "WS 响应通道已关闭" (the reply's sender went without a reply), "WS 请求超时（{}s）: op={}"
// (`limit_secs` from the call passed; a connection that took no frame by then is dropped). The
// frame goes out whole even when the caller leaves meanwhile. The waiting entry is gone from the
// table on every way out but the caller's cancellation. `params` may hold a PIN: callers move them
// in, and every copy made here (its texts, the frame) is wiped.
boost::asio::awaitable<tl::expected<WsResponse, std::string>> ws_request(const WsClient& client, std::string op,
                                                                         nlohmann::json params,
                                                                         std::uint64_t limit_secs);

// Success while a connection is up; otherwise the text a request would fail with at once,
// "发送 WS 请求失败: WebSocket 未连接". Sends nothing.
boost::asio::awaitable<tl::expected<void, std::string>> check_ws_connected(const WsClient& client);

// A fresh request id: UUID version 7, hyphenated lower-case text.
std::string new_request_id();

// The request frame {"id","op","params"}.
std::string request_frame(const std::string& id, const std::string& op, const nlohmann::json& params);

}  // namespace talv::services::ws_client
