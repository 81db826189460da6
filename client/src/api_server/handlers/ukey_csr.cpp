// POST /ukey/csr: a PKCS#10 request for the key pair in a USB key's container, built here around
// the token's signing public key and signed by the token through the sidecar.

#include <fmt/format.h>

#include "api_server/handlers/ukey.hpp"
#include "api_server/handlers/ukey_common.hpp"
#include "cert/csr.hpp"
#include "cert/key_text.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "services/ukey_csr_signers.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

// The container's type, not the request, picks the builder. Both branches turn the exported public
// key into PEM and pass it on with a signer for the same USB key, and both leave a PEM request in
// `pem` for the common ending.
asio::awaitable<ApiResult> ukey_csr(RouterState shared, UkeyCsrRequest request) {
    auto encoding = parse_encoding(request.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    auto finding = find_signing_container(shared, request.device, utils::PinOperation::CertRequest);
    auto container = co_await std::move(finding);
    if (!container) co_return tl::unexpected(std::move(container.error()));
    const auto& target = container->target;
    const auto& type = container->type;
    // The empty type, which find_signing_container gives when the reply names none, is refused
    // here as well.
    if (type != "ecc" && type != "rsa") co_return tl::unexpected(ApiError::conflict("容器未生成密钥对，请先 genkey"));

    auto exporting =
        call_sidecar(shared, target, "export_public_key", {{"sign_flag", true}}, "导出公钥失败", Guarded::Yes);
    auto key_reply = co_await std::move(exporting);
    if (!key_reply) co_return tl::unexpected(std::move(key_reply.error()));
    const auto key_text = optional_text(*key_reply, "pub_key");

    // Signing happens inside the builder, out of reach of call_sidecar, so the signer carries its
    // own handle, link state, key and time limit.
    const services::ukey_csr_signers::SignerTarget signer{target.app, shared.link, target.device, shared.sidecar_limit_secs};
    // Starts as a success with an empty string; each branch either assigns the builder's result or
    // leaves the route, so the test after them never sees this initial value.
    tl::expected<std::string, cert::CsrError> pem;
    if (type == "rsa") {
        // An RSA key only changes its wrapping: the decoded DER bytes go into the PEM as they are.
        auto spki = codec::base64_decode(key_text);
        if (!spki)
            co_return tl::unexpected(
                ApiError::internal(fmt::format("公钥 base64 解码失败: {}", spki.error().description())));
        auto key_pem = codec::pem_encode("PUBLIC KEY", *spki);
        if (!key_pem)
            co_return tl::unexpected(
                ApiError::internal(fmt::format("公钥 base64 解码失败: {}", key_pem.error().description())));
        auto building = cert::generate_csr_rsa_with_signer(std::move(request.subject), std::move(*key_pem),
                                                           services::ukey_csr_signers::rsa_signer(signer));
        pem = co_await std::move(building);
    } else {
        // An SM2 key is decoded into a key and encoded anew, unlike the RSA bytes above, so a text
        // that is no such key fails before anything is signed.
        auto key = cert::decode_sm2_public_key_base64(key_text);
        if (!key) co_return tl::unexpected(ApiError::internal(std::move(key.error())));
        auto key_pem = cert::encode_sm2_public_key_pem(*key, codec::LineEnding::CrLf);
        if (!key_pem)
            co_return tl::unexpected(
                ApiError::internal(fmt::format("公钥转 PEM 失败: {}", key_pem.error().description())));
        // The "1" selects the plain signing request.
        auto building = cert::generate_csr_with_signer(std::move(request.subject), std::move(*key_pem), "1",
                                                       services::ukey_csr_signers::sm2_signer(signer));
        pem = co_await std::move(building);
    }
    // Here a subject the builder cannot read is INTERNAL like any other builder failure.
    if (!pem) co_return tl::unexpected(ApiError::internal(fmt::format("生成 CSR 失败: {}", pem.error().display())));
    if (*encoding == OutputEncoding::Pem) co_return api_success(CsrData{std::move(*pem)});
    // The other encoding is derived from the finished PEM, so it costs no second signature from
    // the token.
    auto der = cert::parse_cert_input(*pem);
    if (!der) co_return tl::unexpected(ApiError::internal(fmt::format("CSR {}", der.error())));
    co_return api_success(CsrData{std::move(*der)});
}

}  // namespace talv::api_server::handlers
