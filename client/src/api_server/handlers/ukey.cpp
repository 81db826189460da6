#include "api_server/handlers/ukey.hpp"

#include <vector>

namespace talv::api_server::handlers {
namespace {

// The steps every route shares so far: the link handle, then the device.
ApiResult look_up_device(const RouterState& shared, std::string_view device) {
    auto app = get_ws_client(shared);
    if (!app) return tl::unexpected(app.error());
    if (!find_device(*shared.link, device)) return tl::unexpected(ApiError::device_not_found());
    return tl::unexpected(not_yet_available());
}

}  // namespace

tl::expected<std::shared_ptr<services::ws_client::AppState>, ApiError> get_ws_client(const RouterState& shared) {
    if (!shared.app) return tl::unexpected(ApiError::internal("WS 客户端未就绪"));
    return shared.app;
}

std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device) {
    for (auto& key : services::ws_client::read_device_state(link).ready_devices) {
        if (key.device_name == device) return std::move(key);
    }
    return std::nullopt;
}

boost::asio::awaitable<ApiResult> ukey_devices(RouterState shared) {
    std::vector<DeviceInfo> devices;
    for (auto& key : services::ws_client::read_device_state(*shared.link).ready_devices) {
        devices.push_back(DeviceInfo{std::move(key.vendor), std::move(key.device_name)});
    }
    co_return api_success(devices);
}

boost::asio::awaitable<ApiResult> ukey_genkey(RouterState shared, UkeyGenKeyRequest request) {
    co_return look_up_device(shared, request.device);
}
boost::asio::awaitable<ApiResult> ukey_install_cert(RouterState shared, UkeyInstallCertRequest request) {
    co_return look_up_device(shared, request.device);
}
boost::asio::awaitable<ApiResult> ukey_sign(RouterState shared, UkeySignRequest request) {
    co_return look_up_device(shared, request.device);
}
boost::asio::awaitable<ApiResult> ukey_decrypt(RouterState shared, UkeyDecryptRequest request) {
    co_return look_up_device(shared, request.device);
}
boost::asio::awaitable<ApiResult> ukey_csr(RouterState shared, UkeyCsrRequest request) {
    co_return look_up_device(shared, request.device);
}
boost::asio::awaitable<ApiResult> ukey_pubkey(RouterState shared, DeviceQuery query) {
    co_return look_up_device(shared, query.device);
}
boost::asio::awaitable<ApiResult> ukey_get_cert(RouterState shared, DeviceQuery query) {
    co_return look_up_device(shared, query.device);
}

}  // namespace talv::api_server::handlers
