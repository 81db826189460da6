#pragma once
// What the USB-key routes share beyond their public steps: the key a request names, found in the
// common order, and one sidecar operation on it with its reply checked.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api_server/handlers/ukey.hpp"

namespace talv::api_server::handlers {

// The link handle and the key a request names.
struct UkeyTarget {
    std::shared_ptr<services::ws_client::AppState> app;
    services::ws_client::DeviceKey device;
};

// get_ws_client, then find_device (DEVICE_NOT_FOUND "设备不存在"); a name that keys of two vendors
// share is CONFLICT "设备名 {} 同属多个厂商的 USB Key: {}，请只保留其中一个" with the vendors.
tl::expected<UkeyTarget, ApiError> find_target(const RouterState& shared, std::string_view device);

// find_target, then guard_with_pin for its key on behalf of the request's origin, for `operation`
// (a refusal as UNAUTHORIZED): the steps of every route that uses the key.
boost::asio::awaitable<tl::expected<UkeyTarget, ApiError>> find_guarded_target(const RouterState& shared,
                                                                               std::string_view device,
                                                                               utils::PinOperation operation);

// Whether the route passed the PIN guard: then a refusal that says the login is gone (the sidecar
// forgot the verification, or the token ended its login) makes the key unverified for every origin,
// so the next request asks.
enum class Guarded { No, Yes };

// send_ukey_request with {vendor, device_name} and `params` added; the reply as it came, but a
// refusal of a guarded route that says the login is gone has made the key unverified.
boost::asio::awaitable<tl::expected<services::ws_client::WsResponse, ApiError>> ask_sidecar(
    const RouterState& shared, const UkeyTarget& target, std::string op, nlohmann::json params, Guarded guarded);

// ask_sidecar, then check_ws_reply.
boost::asio::awaitable<tl::expected<services::ws_client::WsResponse, ApiError>> call_sidecar(
    const RouterState& shared, const UkeyTarget& target, std::string op, nlohmann::json params,
    std::string_view default_message, Guarded guarded);

// The first steps of the routes that sign: find_guarded_target, then get_container_type (default
// message "查询容器类型失败") with the type it reports, the empty text when the reply has none.
struct SigningContainer {
    UkeyTarget target;
    std::string type;
};
boost::asio::awaitable<tl::expected<SigningContainer, ApiError>> find_signing_container(const RouterState& shared,
                                                                                        std::string_view device,
                                                                                        utils::PinOperation operation);

// The text member `name` of an ok reply's data, which must be there: missing or not a string is
// INTERNAL `default_message` (an ok reply without its result is no success).
tl::expected<std::string, ApiError> required_text(const services::ws_client::WsResponse& reply, std::string_view name,
                                                  std::string_view default_message);

// The text member `name` of an ok reply's data, the empty text when missing or not a string.
std::string optional_text(const services::ws_client::WsResponse& reply, std::string_view name);

}  // namespace talv::api_server::handlers
