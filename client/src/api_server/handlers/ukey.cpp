/*
 * Resolves the USB key a request names, runs sidecar operations on it and turns the replies into
 * API answers. A route starts from find_target, or from find_guarded_target when it uses the key,
 * and hands the resulting UkeyTarget to call_sidecar, which adds a reply check to ask_sidecar,
 * itself built on send_ukey_request. Failures travel up as the error side of tl::expected, so a
 * step's result must be tested before it is dereferenced. The link state behind shared.link is
 * where connected keys are looked up and where ask_sidecar erases lost PIN verifications.
 */
#include "api_server/handlers/ukey.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api_server/handlers/ukey_common.hpp"
#include "cert/cert_info.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "services/ws_client/request.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;
using services::ws_client::WsResponse;

namespace {

// Touches the bytes A to Z alone and ignores the locale, so the bytes of a UTF-8 character pass
// through unchanged.
std::string ascii_lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Base64 of DER bytes as a PEM text of `label` (64-character lines, CR LF after each); the
// decoder's fault inside `error_template`.
tl::expected<std::string, std::string> base64_to_pem(std::string_view base64, std::string_view label,
                                                     std::string_view error_template) {
    auto bytes = codec::base64_decode(base64);
    // The template is known only at run time, hence fmt::runtime: one with more placeholders than
    // this single argument would throw here instead of failing to compile.
    if (!bytes) return tl::unexpected(fmt::format(fmt::runtime(error_template), bytes.error().description()));
    auto pem = codec::pem_encode(label, *bytes);
    if (!pem) return tl::unexpected(fmt::format(fmt::runtime(error_template), pem.error().description()));
    return std::move(*pem);
}

// For failures of the link itself, where no reply came back; a reply that says no is translated by
// check_ws_reply instead.
ApiError link_failure(const std::string& text) { return ApiError::internal(fmt::format("WS 请求失败: {}", text)); }

// The members are filled by position, so this order must follow the declaration of CertDnData: two
// swapped fields of one type would still compile.
CertDnData dn_data(const cert::CertDnInfo& dn) {
    return CertDnData{dn.common_name, dn.organization, dn.organization_unit, dn.locality,
                      dn.state,       dn.country,      dn.email_address};
}

// The vendors of the connected keys named `device`, sorted.
std::vector<std::string> vendors_of_device(const services::ws_client::LinkState& link, std::string_view device) {
    std::vector<std::string> vendors;
    for (auto& key : services::ws_client::read_device_state(link).ready_devices) {
        if (key.device_name == device) vendors.push_back(std::move(key.vendor));
    }
    // Sorting keeps the conflict message the same whatever order the keys are listed in. Equal
    // vendors are not merged, so the size counts matching keys.
    std::sort(vendors.begin(), vendors.end());
    return vendors;
}

}  // namespace

// The caller gets its own share of the handle, which keeps the state behind it alive while the
// caller's coroutine is suspended.
tl::expected<std::shared_ptr<services::ws_client::AppState>, ApiError> get_ws_client(const RouterState& shared) {
    if (!shared.app) return tl::unexpected(ApiError::internal("WS 客户端未就绪"));
    return shared.app;
}

// Stops at the first match and so cannot tell a unique name from a shared one; find_target adds
// that check through vendors_of_device.
std::optional<services::ws_client::DeviceKey> find_device(const services::ws_client::LinkState& link,
                                                          std::string_view device) {
    for (auto& key : services::ws_client::read_device_state(link).ready_devices) {
        if (key.device_name == device) return std::move(key);
    }
    return std::nullopt;
}

// `app` is a reference held across the suspension, so the caller must keep the object alive until
// the reply is back; `op` and `params` belong to the coroutine frame.
asio::awaitable<tl::expected<WsResponse, ApiError>> send_ukey_request(const services::ws_client::AppState& app,
                                                                      std::string op, nlohmann::json params,
                                                                      std::uint64_t limit_secs) {
    auto sending = services::ws_client::ws_request(app, std::move(op), params, limit_secs);
    auto reply = co_await std::move(sending);
    if (!reply) co_return tl::unexpected(link_failure(reply.error()));
    co_return std::move(*reply);
}

tl::expected<void, ApiError> check_ws_reply(const WsResponse& reply, std::string_view default_message) {
    if (reply.ok) return {};
    // The default message serves only this case: an error object that is present supplies its own
    // message, even when its code is empty.
    if (!reply.error) return tl::unexpected(ApiError::internal(std::string(default_message)));
    if (!reply.error->code.empty())
        return tl::unexpected(ApiError::pass_through(reply.error->code, reply.error->message));
    return tl::unexpected(ApiError::internal(reply.error->message));
}

tl::expected<bool, std::string> parse_sign_flag(const std::optional<std::string>& text) {
    if (!text) return true;
    // Compares a lowered copy so that the error can still quote the original: "True" gives true
    // and "FALSE" gives false, while "1" and an empty text are refused.
    const auto lowered = ascii_lower(*text);
    if (lowered == "true") return true;
    if (lowered == "false") return false;
    return tl::unexpected(fmt::format("不支持的 signFlag 取值: {}", *text));
}

tl::expected<std::string, std::string> encode_public_key(std::string_view base64, OutputEncoding encoding) {
    // The DER answer is the sidecar's own Base64 text, so nothing is decoded and the decoding
    // error can arise for PEM only.
    if (encoding == OutputEncoding::Der) return std::string(base64);
    return base64_to_pem(base64, "PUBLIC KEY", "公钥 base64 解码失败: {}");
}

tl::expected<void, std::string> check_import_file(const std::filesystem::path& path) {
    std::error_code error;
    // With the error_code overload a file system error does not throw: exists returns false, and
    // the caller gets the same answer as for an absent file.
    if (!std::filesystem::exists(path, error)) return tl::unexpected(fmt::format("文件不存在: {}", path.string()));
    const auto extension = path.extension().string();
    // std::filesystem treats a leading dot as part of the name, so a file called just ".zip" ends
    // here.
    if (extension.empty()) return tl::unexpected(std::string("文件没有扩展名"));
    // The extension keeps its dot, which substr(1) drops: "a.ZIP" gives ".ZIP" and then "zip",
    // while "a." gives "." and then an empty text, which is refused. The empty case above must
    // come first, as substr(1) throws on an empty string.
    if (ascii_lower(extension.substr(1)) != "zip") return tl::unexpected(std::string("只支持导入zip格式的文件"));
    return {};
}

tl::expected<UkeyTarget, ApiError> find_target(const RouterState& shared, std::string_view device) {
    auto app = get_ws_client(shared);
    if (!app) return tl::unexpected(std::move(app.error()));
    auto key = find_device(*shared.link, device);
    if (!key) return tl::unexpected(ApiError::device_not_found());
    // A page names a key by its name alone: while two vendors' keys share it, either could be
    // meant, and a key the page did not enrol must never sign for it.
    if (const auto vendors = vendors_of_device(*shared.link, device); vendors.size() > 1) {
        // Lists the vendors so that the user knows which keys compete: "B" and "A" appear as "A,
        // B".
        return tl::unexpected(ApiError::conflict(
            fmt::format("设备名 {} 同属多个厂商的 USB Key: {}，请只保留其中一个", device, fmt::join(vendors, ", "))));
    }
    // The target holds the key by value, so it stays the one chosen here even if the list of
    // connected keys changes while the route waits.
    return UkeyTarget{std::move(*app), std::move(*key)};
}

asio::awaitable<tl::expected<UkeyTarget, ApiError>> find_guarded_target(const RouterState& shared,
                                                                        std::string_view device,
                                                                        utils::PinOperation operation) {
    auto target = find_target(shared, device);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    // Without a connection no PIN can be verified: a window would stay open to no end.
    auto checking = services::ws_client::check_ws_connected(*target->app);
    if (auto linked = co_await std::move(checking); !linked) co_return tl::unexpected(link_failure(linked.error()));
    auto guarding =
        guard_with_pin(*shared.link, *shared.pins, target->app, target->device, pin_scope(shared), operation, shared.deadline);
    auto passed = co_await std::move(guarding);
    if (!passed) co_return tl::unexpected(guard_refusal(passed.error()));
    // The target leaves only after the guard has passed, so a route that holds one from here can
    // go straight to its operations.
    co_return std::move(*target);
}

asio::awaitable<tl::expected<WsResponse, ApiError>> ask_sidecar(const RouterState& shared, const UkeyTarget& target,
                                                                std::string op, nlohmann::json params, Guarded guarded) {
    // Written after the caller's members, so these two win over any of the same name. `params`
    // must be an object or null: on any other JSON type this access throws.
    params["vendor"] = target.device.vendor;
    params["device_name"] = target.device.device_name;
    auto sending = send_ukey_request(*target.app, std::move(op), std::move(params), shared.sidecar_limit_secs);
    auto reply = co_await std::move(sending);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // The failed operation is not repeated: the erase only affects later requests, and this one
    // still returns the refusal. Refusals on unguarded routes leave the verification as it is.
    if (guarded == Guarded::Yes && !reply->ok && services::ws_client::login_lost(reply->error)) {
        shared.link->ukey_pin_verified.erase(target.device);
    }
    co_return std::move(*reply);
}

asio::awaitable<tl::expected<WsResponse, ApiError>> call_sidecar(const RouterState& shared, const UkeyTarget& target,
                                                                 std::string op, nlohmann::json params,
                                                                 std::string_view default_message, Guarded guarded) {
    auto asking = ask_sidecar(shared, target, std::move(op), std::move(params), guarded);
    auto reply = co_await std::move(asking);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // ask_sidecar has already dealt with a lost login by now, so the verification is dropped even
    // though the caller sees only the error made here.
    auto checked = check_ws_reply(*reply, default_message);
    if (!checked) co_return tl::unexpected(std::move(checked.error()));
    co_return std::move(*reply);
}

asio::awaitable<tl::expected<SigningContainer, ApiError>> find_signing_container(const RouterState& shared,
                                                                                 std::string_view device,
                                                                                 utils::PinOperation operation) {
    auto finding = find_guarded_target(shared, device, operation);
    auto target = co_await std::move(finding);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    auto asking =
        call_sidecar(shared, *target, "get_container_type", nlohmann::json::object(), "查询容器类型失败", Guarded::Yes);
    auto reply = co_await std::move(asking);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // The target may be moved only now, because call_sidecar held a reference to it while waiting.
    // An empty type is no error at this point; the caller decides what it accepts.
    co_return SigningContainer{std::move(*target), optional_text(*reply, "type")};
}

tl::expected<std::string, ApiError> required_text(const WsResponse& reply, std::string_view name,
                                                  std::string_view default_message) {
    auto text = services::ws_client::reply_text(reply, name);
    // The test is on the optional and not on the text, so a member that holds an empty text
    // passes, which ukey_decrypt needs for an empty plaintext.
    if (!text) return tl::unexpected(ApiError::internal(std::string(default_message)));
    return std::move(*text);
}

// Missing and empty look the same to the caller; where they must differ, required_text is the one
// to use.
std::string optional_text(const WsResponse& reply, std::string_view name) {
    return services::ws_client::reply_text(reply, name).value_or(std::string());
}

// Answers from the link state alone, without get_ws_client or a sidecar operation, so having no
// key connected is a success with an empty list.
asio::awaitable<ApiResult> ukey_devices(RouterState shared) {
    std::vector<DeviceInfo> devices;
    for (auto& key : services::ws_client::read_device_state(*shared.link).ready_devices) {
        devices.push_back(DeviceInfo{std::move(key.vendor), std::move(key.device_name)});
    }
    co_return api_success(devices);
}

// `shared` and `query` come by value because the frame must own them: the helpers below take them
// by reference or view while they wait.
asio::awaitable<ApiResult> ukey_pubkey(RouterState shared, DeviceQuery query) {
    auto encoding = parse_encoding(query.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    // Exporting the public half asks for no PIN, so this takes find_target rather than the guarded
    // variant, and the call below says Guarded::No to match.
    auto target = find_target(shared, query.device);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    // Always the signing key pair, whatever signFlag says.
    auto exporting =
        call_sidecar(shared, *target, "export_public_key", {{"sign_flag", true}}, "导出公钥失败", Guarded::No);
    auto reply = co_await std::move(exporting);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    auto key = required_text(*reply, "pub_key", "导出公钥失败");
    if (!key) co_return tl::unexpected(std::move(key.error()));
    auto text = encode_public_key(*key, *encoding);
    // INTERNAL rather than PARAM_INVALID, since the text that failed to decode came from the
    // sidecar and not from the request.
    if (!text) co_return tl::unexpected(ApiError::internal(std::move(text.error())));
    co_return api_success(PublicKeyData{std::move(*text)});
}

asio::awaitable<ApiResult> ukey_get_cert(RouterState shared, DeviceQuery query) {
    auto encoding = parse_encoding(query.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    // Unlike in ukey_pubkey, the caller chooses the key pair here; without the parameter it is the
    // signing one.
    auto sign_flag = parse_sign_flag(query.sign_flag);
    if (!sign_flag) co_return tl::unexpected(ApiError::param_invalid(std::move(sign_flag.error())));
    auto target = find_target(shared, query.device);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    auto exporting =
        call_sidecar(shared, *target, "export_certificate", {{"sign_flag", *sign_flag}}, "导出证书失败", Guarded::No);
    auto reply = co_await std::move(exporting);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // A reply without the member goes on as the empty text, so the conversion and parsing below
    // decide what becomes of it.
    auto text = optional_text(*reply, "certificate");
    if (*encoding == OutputEncoding::Pem) {
        auto pem = base64_to_pem(text, "CERTIFICATE", "证书 base64 解码失败: {}");
        if (!pem) co_return tl::unexpected(ApiError::internal(std::move(pem.error())));
        text = std::move(*pem);
    }
    // Parses the very text that is given out, after any conversion, so the details in the answer
    // describe that text. This runs for both encodings, and a certificate that cannot be read
    // fails either way.
    auto info = cert::load_cert_info(text);
    if (!info) co_return tl::unexpected(ApiError::internal(fmt::format("解析证书失败: {}", info.error())));
    co_return api_success(CertData{std::move(text), info->serial_number, dn_data(info->subject),
                                   info->validity.not_before, info->validity.not_after});
}

}  // namespace talv::api_server::handlers
