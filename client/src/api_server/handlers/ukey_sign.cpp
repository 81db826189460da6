// POST /ukey/sign and /ukey/decrypt: the key pair in a USB key signs or decrypts, after the UKey
// PIN guard; the route handles no key material and computes no digest.

#include <fmt/format.h>

#include "api_server/handlers/ukey.hpp"
#include "api_server/handlers/ukey_common.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

asio::awaitable<ApiResult> ukey_sign(RouterState shared, UkeySignRequest request) {
    auto finding = find_guarded_target(shared, request.device, utils::PinOperation::Sign);
    auto target = co_await std::move(finding);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    // The container-type query and the signature in one exchange: the sidecar signs only when the
    // container holds a key pair, and otherwise answers with the type it found, so a type without a
    // signature is a container without a key pair. The SM2 options go whatever the type: an RSA
    // signature ignores them. The data is the sidecar's to decode; `fmt` changes nothing.
    nlohmann::json params = {{"data", std::move(request.data)}, {"sign_alg", "SM3_SM2"}, {"sig_encoding", "asn1"}};
    auto signing = call_sidecar(shared, *target, "sign_by_container_type", std::move(params), "UKey 签名失败", Guarded::Yes);
    auto reply = co_await std::move(signing);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    const auto& data = reply->data;
    if (data && data->is_object() && data->contains("type") && !data->contains("signature")) {
        co_return tl::unexpected(ApiError::conflict("容器未生成密钥对，请先 gen_keypair"));
    }
    auto signature = required_text(*reply, "signature", "UKey 签名失败");
    if (!signature) co_return tl::unexpected(std::move(signature.error()));
    co_return api_success(SignatureData{std::move(*signature)});
}

asio::awaitable<ApiResult> ukey_decrypt(RouterState shared, UkeyDecryptRequest request) {
    const std::string encoding = request.cipher_encoding.value_or("asn1");
    if (encoding != "asn1" && encoding != "raw" && encoding != "raw_compressed") {
        co_return tl::unexpected(ApiError::param_invalid(fmt::format("不支持的密文编码: {}", encoding)));
    }
    // Checked trimmed, sent as received.
    if (!codec::base64_decode(codec::trim_whitespace(request.data))) {
        co_return tl::unexpected(ApiError::param_invalid("data 须为合法 base64 编码的密文"));
    }
    auto finding = find_guarded_target(shared, request.device, utils::PinOperation::Decrypt);
    auto target = co_await std::move(finding);
    if (!target) co_return tl::unexpected(std::move(target.error()));

    nlohmann::json params = {
        {"data", std::move(request.data)}, {"sign_flag", request.sign_flag}, {"cipher_encoding", encoding}};
    auto decrypting = call_sidecar(shared, *target, "decrypt", std::move(params), "UKey 解密失败", Guarded::Yes);
    auto reply = co_await std::move(decrypting);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // An empty text is a plaintext like any other: a token may decrypt to nothing.
    auto plaintext = required_text(*reply, "plaintext", "UKey 解密失败");
    if (!plaintext) co_return tl::unexpected(std::move(plaintext.error()));
    co_return api_success(PlaintextData{std::move(*plaintext)});
}

}  // namespace talv::api_server::handlers
