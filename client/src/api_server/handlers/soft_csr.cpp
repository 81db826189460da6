// POST /soft/csr: a PKCS#10 request for a soft identity, signed with its own private key.

#include <memory>

#include <fmt/format.h>

#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/soft_common.hpp"
#include "async/runtime.hpp"
#include "cert/csr.hpp"
#include "cert/key_text.hpp"
#include "cert/sm2_signer.hpp"
#include "codec/base64.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

using SharedKey = std::shared_ptr<const codec::SecretString>;

// Builds the signing callback that the SM2 request generator is given. The returned lambda is a
// coroutine, so its body reads `key` from the closure and not from its own frame: whoever holds
// the signer must keep it alive while the awaitable it returned is running.
cert::Sm2CsrSigner soft_sm2_signer(SharedKey key) {
    return [key](codec::Bytes info) -> asio::awaitable<tl::expected<cert::Signature, std::string>> {
        // The job gets its own reference to the key and takes over the bytes to sign, so it
        // depends on nothing in the closure while it runs on the pool.
        auto signing = async::run_blocking([key, info = std::move(info)] {
            return cert::sign_sm2_with_private_key(key->view(), std::nullopt, info);
        });
        auto signature = co_await std::move(signing);
        // A signer reports failure as plain text, so the signature error is flattened to its
        // display form here.
        if (!signature) co_return tl::unexpected(signature.error().display());
        co_return std::move(*signature);
    };
}

// The RSA counterpart of soft_sm2_signer, with the same lifetime rule for the closure.
// rsa_sign_sha256 hands back Base64 text while this callback must return raw signature bytes,
// hence the decoding step after the pool job.
cert::RsaCsrSigner soft_rsa_signer(SharedKey key) {
    return [key](codec::Bytes info) -> asio::awaitable<tl::expected<codec::Bytes, std::string>> {
        auto signing = async::run_blocking([key, info = std::move(info)] { return crypto::rsa_sign_sha256(info, key->view()); });
        auto signature = co_await std::move(signing);
        if (!signature) co_return tl::unexpected(fmt::format("RSA 签名失败: {}", signature.error()));
        auto bytes = codec::base64_decode(*signature);
        if (!bytes) co_return tl::unexpected(fmt::format("RSA 签名 base64 解码失败: {}", bytes.error().description()));
        co_return std::move(*bytes);
    };
}

// Splits failures by who can mend them: a bad subject came with the request and answers as an
// invalid parameter, while every other kind answers INTERNAL with a prefix.
ApiError csr_error(const cert::CsrError& error) {
    if (error.kind == cert::CsrError::Kind::Subject) return ApiError::param_invalid(error.display());
    return ApiError::internal(fmt::format("生成 CSR 失败: {}", error.display()));
}

}  // namespace

asio::awaitable<ApiResult> soft_csr(RouterState shared, SoftCsrRequest request) {
    // Parsed first, so that an unknown encoding is refused before the store is read or a PIN is
    // asked for.
    auto encoding = parse_encoding(request.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    auto finding = find_identity(request.name, request.alg);
    auto identity = co_await std::move(finding);
    if (!identity) co_return tl::unexpected(std::move(identity.error()));
    const bool sm2 = identity->cert_type == "sm2";
    // Refused before any PIN window is shown.
    if (!sm2 && identity->cert_type != "rsa") co_return tl::unexpected(ApiError::param_invalid("不支持的算法"));

    auto unlocking =
        unlock_private_key(*shared.pins, *identity, pin_scope(shared), utils::PinOperation::CertRequest, shared.deadline);
    auto unlocked = co_await std::move(unlocking);
    if (!unlocked) co_return tl::unexpected(std::move(unlocked.error()));
    // Moves the secret out of `unlocked`, whose key must not be read after this. The signer and
    // its pool job then share this one holder by pointer instead of copying the secret, and it
    // goes when the last of them lets go.
    auto shared_key = std::make_shared<const codec::SecretString>(std::move(unlocked->key));

    tl::expected<std::string, cert::CsrError> pem;
    // Just one branch runs, which is why both may move the subject and the key holder. The else
    // branch can only mean RSA, since other algorithms were refused above.
    if (sm2) {
        // The "1" selects the plain signing request.
        auto building = cert::generate_csr_with_signer(std::move(request.subject), identity->public_key, "1",
                                                       soft_sm2_signer(std::move(shared_key)));
        pem = co_await std::move(building);
    } else {
        auto building = cert::generate_csr_rsa_with_signer(std::move(request.subject), identity->public_key,
                                                           soft_rsa_signer(std::move(shared_key)));
        pem = co_await std::move(building);
    }
    if (!pem) co_return tl::unexpected(csr_error(pem.error()));
    // The generator yields PEM, so that form goes out untouched. For DER the PEM is reduced to the
    // Base64 text of its block, because the answer carries text in both cases.
    if (*encoding == OutputEncoding::Pem) co_return api_success(CsrData{std::move(*pem)});
    auto der = cert::parse_cert_input(*pem);
    if (!der) co_return tl::unexpected(ApiError::internal(fmt::format("CSR {}", der.error())));
    co_return api_success(CsrData{std::move(*der)});
}

}  // namespace talv::api_server::handlers
