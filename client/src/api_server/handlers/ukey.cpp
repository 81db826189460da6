#include "api_server/handlers/ukey.hpp"

#include <vector>

namespace talv::api_server::handlers {
namespace {

// The steps every route shares so far: the link handle, then the device.
ApiResult look_up_device(const SharedLink& link, std::string_view device) {
    auto app = get_ws_client();
    if (!app) return tl::unexpected(app.error());
    if (!find_device(*link, device)) return tl::unexpected(ApiError::device_not_found());
    return tl::unexpected(not_yet_available());
}

}  // namespace

tl::expected<std::shared_ptr<utils::AppState>, ApiError> get_ws_client() {
    auto app = utils::published_app_state();
    if (!app) return tl::unexpected(ApiError::internal("WS 客户端未就绪"));
    return app;
}

std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device) {
    for (auto& key : services::ws_client::read_device_state(link).ready_devices) {
        if (key.device_name == device) return std::move(key);
    }
    return std::nullopt;
}

boost::asio::awaitable<ApiResult> ukey_devices(SharedLink link) {
    std::vector<DeviceInfo> devices;
    for (auto& key : services::ws_client::read_device_state(*link).ready_devices) {
        devices.push_back(DeviceInfo{std::move(key.vendor), std::move(key.device_name)});
    }
    co_return api_success(devices);
}

boost::asio::awaitable<ApiResult> ukey_genkey(SharedLink link, UkeyGenKeyRequest request) {
    co_return look_up_device(link, request.device);
}
boost::asio::awaitable<ApiResult> ukey_install_cert(SharedLink link, UkeyInstallCertRequest request) {
    co_return look_up_device(link, request.device);
}
boost::asio::awaitable<ApiResult> ukey_sign(SharedLink link, UkeySignRequest request) {
    co_return look_up_device(link, request.device);
}
boost::asio::awaitable<ApiResult> ukey_decrypt(SharedLink link, UkeyDecryptRequest request) {
    co_return look_up_device(link, request.device);
}
boost::asio::awaitable<ApiResult> ukey_csr(SharedLink link, UkeyCsrRequest request) {
    co_return look_up_device(link, request.device);
}
boost::asio::awaitable<ApiResult> ukey_pubkey(SharedLink link, DeviceQuery query) {
    co_return look_up_device(link, query.device);
}
boost::asio::awaitable<ApiResult> ukey_get_cert(SharedLink link, DeviceQuery query) {
    co_return look_up_device(link, query.device);
}

}  // namespace talv::api_server::handlers
