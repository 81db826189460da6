// POST /ukey/genkey and /ukey/install-cert: a key pair made on a USB key, and the certificates
// issued for it installed there (the signing one alone, or a pair with the encryption key pair).

#include <fmt/format.h>

#include "api_server/handlers/ukey.hpp"
#include "api_server/handlers/ukey_common.hpp"
#include "cert/cert_info.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

// A certificate as PEM or Base64 of DER, sent on as Base64 of its DER.
tl::expected<std::string, ApiError> certificate_base64(std::string_view text, std::string_view error_template) {
    auto der = cert::parse_certificate_text(text);
    if (!der) return tl::unexpected(ApiError::param_invalid(fmt::format(fmt::runtime(error_template), der.error())));
    return codec::base64_encode(*der);
}

}  // namespace

asio::awaitable<ApiResult> ukey_genkey(RouterState shared, UkeyGenKeyRequest request) {
    if (request.alg != "sm2" && request.alg != "rsa") co_return tl::unexpected(ApiError::param_invalid("不支持的算法"));
    auto encoding = parse_encoding(request.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    auto finding = find_guarded_target(shared, request.device, utils::PinOperation::GenerateKey);
    auto target = co_await std::move(finding);
    if (!target) co_return tl::unexpected(std::move(target.error()));

    // The sidecar names SM2 "ecc"; no bit_len, so RSA keys get its default size.
    const nlohmann::json params = {{"alg", request.alg == "sm2" ? "ecc" : "rsa"}};
    auto generating = call_sidecar(shared, *target, "gen_keypair", params, "生成密钥对失败", Guarded::Yes);
    auto reply = co_await std::move(generating);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    auto key = required_text(*reply, "pub_key", "生成密钥对失败");
    if (!key) co_return tl::unexpected(std::move(key.error()));
    auto text = encode_public_key(*key, *encoding);
    if (!text) co_return tl::unexpected(ApiError::internal(std::move(text.error())));
    co_return api_success(PublicKeyData{std::move(*text)});
}

asio::awaitable<ApiResult> ukey_install_cert(RouterState shared, UkeyInstallCertRequest request) {
    // Every check of the content comes before the sidecar and the PIN window.
    if (request.enc_cert.has_value() != request.enc_pri_key.has_value()) {
        co_return tl::unexpected(ApiError::param_invalid("encCert 与 encPriKey 须同时提供或同时缺省"));
    }
    const bool pair = request.enc_cert.has_value();
    if (request.cert_type && *request.cert_type != 0 && *request.cert_type != 1) {
        co_return tl::unexpected(ApiError::param_invalid("certType 仅支持 0（默认 CA）或 1（政务 CA）"));
    }
    if (pair && request.alg != "sm2") co_return tl::unexpected(ApiError::param_invalid("双证书安装仅支持 alg=sm2"));
    auto sign_cert = certificate_base64(request.cert, "签名证书解析失败（支持 PEM 或 base64 DER）: {}");
    if (!sign_cert) co_return tl::unexpected(std::move(sign_cert.error()));
    nlohmann::json params = {{"sign_cert", std::move(*sign_cert)}};
    if (pair) {
        auto enc_cert = certificate_base64(*request.enc_cert, "加密证书解析失败（支持 PEM 或 base64 DER）: {}");
        if (!enc_cert) co_return tl::unexpected(std::move(enc_cert.error()));
        // Checked trimmed, sent as received: the envelope is the sidecar's to read.
        if (!codec::base64_decode(codec::trim_whitespace(*request.enc_pri_key))) {
            co_return tl::unexpected(ApiError::param_invalid("encPriKey 须为合法 base64 编码的加密密钥对信封"));
        }
        params["enc_cert"] = std::move(*enc_cert);
        params["enc_pri_key"] = *request.enc_pri_key;
        if (request.cert_type) params["cert_type"] = *request.cert_type;
    }

    auto finding = find_guarded_target(shared, request.device, utils::PinOperation::InstallCert);
    auto target = co_await std::move(finding);
    if (!target) co_return tl::unexpected(std::move(target.error()));
    auto installing = call_sidecar(shared, *target, "install_cert", std::move(params), "安装证书失败", Guarded::Yes);
    auto reply = co_await std::move(installing);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    co_return api_success(SuccessData{});
}

}  // namespace talv::api_server::handlers
