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
#include "utils/app_state.hpp"

namespace talv::api_server::handlers {

// The published link handle, or INTERNAL "WS 客户端未就绪".
tl::expected<std::shared_ptr<utils::AppState>, ApiError> get_ws_client();

// The first connected key whose device name equals `device` byte for byte (vendor not compared).
std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device);

boost::asio::awaitable<ApiResult> ukey_devices(SharedLink link);
boost::asio::awaitable<ApiResult> ukey_genkey(SharedLink link, UkeyGenKeyRequest request);
boost::asio::awaitable<ApiResult> ukey_install_cert(SharedLink link, UkeyInstallCertRequest request);
boost::asio::awaitable<ApiResult> ukey_sign(SharedLink link, UkeySignRequest request);
boost::asio::awaitable<ApiResult> ukey_decrypt(SharedLink link, UkeyDecryptRequest request);
boost::asio::awaitable<ApiResult> ukey_csr(SharedLink link, UkeyCsrRequest request);
boost::asio::awaitable<ApiResult> ukey_pubkey(SharedLink link, DeviceQuery query);
boost::asio::awaitable<ApiResult> ukey_get_cert(SharedLink link, DeviceQuery query);

}  // namespace talv::api_server::handlers
