#pragma once
// The routes of USB keys and the steps they are built from. Every route but /ukey/devices answers
// from sidecar operations on the key its request names, in one order: its own input checks, the
// link handle, the device, the UKey PIN guard where the key is used, then the operations.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api_server/handlers/handler.hpp"
#include "api_server/request_types.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::api_server::handlers {

// The router's link handle, or INTERNAL "WS 客户端未就绪" when it has none.
tl::expected<std::shared_ptr<services::ws_client::AppState>, ApiError> get_ws_client(const RouterState& shared);

// The first connected key whose device name equals `device` byte for byte (vendor not compared).
std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device);

// One sidecar operation, waited for at most `limit_secs`: the reply whatever its `ok`, or INTERNAL
// "WS 请求失败: {}" around the link's text.
boost::asio::awaitable<tl::expected<services::ws_client::WsResponse, ApiError>> send_ukey_request(
    const services::ws_client::AppState& app, std::string op, nlohmann::json params, std::uint64_t limit_secs);

// Success for an ok reply; a refusal without an error object is INTERNAL `default_message`, one
// with a code passes that code through (500), one with an empty code is INTERNAL with its message.
tl::expected<void, ApiError> check_ws_reply(const services::ws_client::WsResponse& reply,
                                            std::string_view default_message);

// `signFlag` of a query: absent true; "true" or "false" in any ASCII letter case; anything else
// "不支持的 signFlag 取值: {}" with the text as received.
tl::expected<bool, std::string> parse_sign_flag(const std::optional<std::string>& text);

// A public key as the sidecar hands it out (Base64 of its SubjectPublicKeyInfo DER): unchanged for
// DER, a "PUBLIC KEY" PEM with CR LF lines for PEM; a text that is not Base64
// "公钥 base64 解码失败: {}".
tl::expected<std::string, std::string> encode_public_key(std::string_view base64, OutputEncoding encoding);

// A file offered for import: it must exist ("文件不存在: {}"), have an extension ("文件没有扩展名")
// and that extension be zip in any letter case ("只支持导入zip格式的文件").
tl::expected<void, std::string> check_import_file(const std::filesystem::path& path);

boost::asio::awaitable<ApiResult> ukey_devices(RouterState shared);
boost::asio::awaitable<ApiResult> ukey_genkey(RouterState shared, UkeyGenKeyRequest request);
boost::asio::awaitable<ApiResult> ukey_install_cert(RouterState shared, UkeyInstallCertRequest request);
boost::asio::awaitable<ApiResult> ukey_sign(RouterState shared, UkeySignRequest request);
boost::asio::awaitable<ApiResult> ukey_decrypt(RouterState shared, UkeyDecryptRequest request);
boost::asio::awaitable<ApiResult> ukey_csr(RouterState shared, UkeyCsrRequest request);
boost::asio::awaitable<ApiResult> ukey_pubkey(RouterState shared, DeviceQuery query);
boost::asio::awaitable<ApiResult> ukey_get_cert(RouterState shared, DeviceQuery query);

}  // namespace talv::api_server::handlers
