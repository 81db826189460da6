// POST /soft/sign: signs the caller's data with a soft identity's private key.

#include <fmt/format.h>

#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/soft_common.hpp"
#include "async/runtime.hpp"
#include "cert/sm2_signer.hpp"
#include "codec/base64.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

tl::expected<std::string, ApiError> sign_rsa(codec::ByteView data, std::string_view private_pem) {
    auto signature = crypto::rsa_sign_sha256(data, private_pem);
    if (!signature) return tl::unexpected(ApiError::internal(fmt::format("RSA 签名失败: {}", signature.error())));
    return std::move(*signature);
}

// Reading an SM2 key from its text derives its public key and the inverse every signature needs,
// which together cost more than the signature: the key read is kept beside the opened key it came
// from and goes with it.
tl::expected<std::string, ApiError> sign_sm2(const UnlockedKey& unlocked, codec::ByteView data) {
    auto key = unlocked.entry.sm2_signing_key();
    if (!key) {
        auto read = cert::read_sm2_signing_key(unlocked.key.view());
        if (!read) return tl::unexpected(ApiError::internal(fmt::format("SM2 签名失败: {}", read.error())));
        key = std::make_shared<const crypto::Sm2PrivateKey>(std::move(*read));
        unlocked.entry.keep_sm2_signing_key(key);
    }
    auto signature = cert::sign_sm2_base64_with_key(data, *key, std::nullopt);
    if (!signature) return tl::unexpected(ApiError::internal(fmt::format("SM2 签名失败: {}", signature.error())));
    return std::move(*signature);
}

}  // namespace

asio::awaitable<ApiResult> soft_sign(RouterState shared, SignRequest request) {
    // `fmt` is accepted and ignored: the signature's form follows the identity's algorithm.
    auto finding = find_identity(request.name, request.alg);
    auto identity = co_await std::move(finding);
    if (!identity) co_return tl::unexpected(std::move(identity.error()));
    auto unlocking =
        unlock_private_key(*shared.pins, *identity, pin_scope(shared), utils::PinOperation::Sign, shared.deadline);
    auto unlocked = co_await std::move(unlocking);
    if (!unlocked) co_return tl::unexpected(std::move(unlocked.error()));
    // Decoded only after the PIN step: a bad text still meets the guard first.
    auto data = codec::base64_decode(request.data);
    if (!data) {
        co_return tl::unexpected(
            ApiError::param_invalid(fmt::format("base64 解码失败: {}", data.error().description())));
    }
    // An SM2 signature takes tens of microseconds: less than the trip to the pool and back, so it is
    // made here on the request's own thread. An RSA signature takes milliseconds and goes to the pool.
    if (identity->cert_type == "sm2") {
        auto signature = sign_sm2(*unlocked, *data);
        if (!signature) co_return tl::unexpected(std::move(signature.error()));
        co_return api_success(SignatureData{std::move(*signature)});
    }
    if (identity->cert_type != "rsa") co_return tl::unexpected(ApiError::param_invalid("不支持的算法"));
    auto signing = async::run_blocking(
        [data = std::move(*data), key = std::move(unlocked->key)] { return sign_rsa(data, key.view()); });
    auto signature = co_await std::move(signing);
    if (!signature) co_return tl::unexpected(std::move(signature.error()));
    co_return api_success(SignatureData{std::move(*signature)});
}

}  // namespace talv::api_server::handlers
