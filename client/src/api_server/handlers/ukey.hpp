#pragma once
// The routes of USB keys and the steps they are built from. The sidecar operations arrive with
// the USB-key routes; until then each route takes the link handle and looks its device up, which
// finds nothing while no sidecar reports keys (DEVICE_NOT_FOUND "设备不存在"), and answers
// INTERNAL "该接口尚未实现" for a device that is found.

#include <memory>
#include <optional>
#include <string_view>

#include "api_server/handlers/handler.hpp"
#include "api_server/request_types.hpp"

namespace talv::api_server::handlers {

// The router's link handle, or INTERNAL "WS 客户端未就绪" when it has none.
tl::expected<std::shared_ptr<services::ws_client::AppState>, ApiError> get_ws_client(const RouterState& shared);

// The first connected key whose device name equals `device` byte for byte (vendor not compared).
std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device);

boost::asio::awaitable<ApiResult> ukey_devices(RouterState shared);
boost::asio::awaitable<ApiResult> ukey_genkey(RouterState shared, UkeyGenKeyRequest request);
boost::asio::awaitable<ApiResult> ukey_install_cert(RouterState shared, UkeyInstallCertRequest request);
boost::asio::awaitable<ApiResult> ukey_sign(RouterState shared, UkeySignRequest request);
boost::asio::awaitable<ApiResult> ukey_decrypt(RouterState shared, UkeyDecryptRequest request);
boost::asio::awaitable<ApiResult> ukey_csr(RouterState shared, UkeyCsrRequest request);
boost::asio::awaitable<ApiResult> ukey_pubkey(RouterState shared, DeviceQuery query);
boost::asio::awaitable<ApiResult> ukey_get_cert(RouterState shared, DeviceQuery query);

}  // namespace talv::api_server::handlers
