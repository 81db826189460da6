/*
 * Builds the two callbacks through which a USB key signs a certificate request, one for SM2 and
 * one for RSA. Both hand the request information to request_signature, which sends it
 * base64-encoded over the link and turns the reply into raw bytes or an error text. The SM2
 * callback then parses those bytes as DER, while the RSA one passes them on unchanged. Each
 * callback owns its target, and its coroutine reads it from the callback object, so that object
 * must stay alive until the awaited signature is done.
 */
#include "services/ukey_csr_signers.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cert/sm2_signer.hpp"
#include "codec/base64.hpp"
#include "services/ws_client/request.hpp"

namespace talv::services::ukey_csr_signers {
namespace asio = boost::asio;
namespace {

enum class Variant { Sm2, Rsa };

// The signature's bytes or the refusal text; `link_failed` when no reply came at all.
struct SignOutcome {
    tl::expected<codec::Bytes, std::string> bytes;
    // Read by rsa_signer alone, to tell a lost link from a refusal the sidecar sent.
    bool link_failed = false;
};

// Sends `sign` for the request information and reads the signature out of the reply.
asio::awaitable<SignOutcome> request_signature(const SignerTarget& target, Variant variant, codec::ByteView info) {
    nlohmann::json params = {{"vendor", target.device.vendor},
                             {"device_name", target.device.device_name},
                             {"data", codec::base64_encode(info)}};
    // RSA sends neither field; DER is requested here because sm2_signer parses the bytes as DER.
    if (variant == Variant::Sm2) {
        params["sign_alg"] = "SM3_SM2";
        params["sig_encoding"] = "asn1";
    }
    auto sending = ws_client::ws_request(*target.app, "sign", params, target.limit_secs);
    auto reply = co_await std::move(sending);
    if (!reply) co_return SignOutcome{tl::unexpected(std::move(reply.error())), true};
    if (!reply->ok) {
        if (!reply->error) co_return SignOutcome{tl::unexpected(std::string("UKey 签名失败"))};
        // Dropped before the refusal is returned, so the link state no longer counts this key's
        // PIN as verified when the caller learns of it.
        if (ws_client::login_lost(reply->error)) target.link->ukey_pin_verified.erase(target.device);
        co_return SignOutcome{tl::unexpected(std::move(reply->error->message))};
    }
    const auto signature = ws_client::reply_text(*reply, "signature");
    if (!signature) co_return SignOutcome{tl::unexpected(std::string("UKey 签名响应中缺少 signature 字段"))};
    auto bytes = codec::base64_decode(*signature);
    if (!bytes)
        co_return SignOutcome{tl::unexpected(fmt::format("签名 base64 解码失败: {}", bytes.error().description()))};
    co_return SignOutcome{std::move(*bytes)};
}

// Wraps a text X as "签名失败: X"; apply it once per error, or the prefix nests.
std::string signing_failure(std::string text) {
    return cert::SignerError{cert::SignerError::Kind::Signing, std::move(text)}.display();
}

}  // namespace

cert::Sm2CsrSigner sm2_signer(SignerTarget target) {
    return
        [target = std::move(target)](codec::Bytes info) -> asio::awaitable<tl::expected<cert::Signature, std::string>> {
            auto requesting = request_signature(target, Variant::Sm2, info);
            auto outcome = co_await std::move(requesting);
            if (!outcome.bytes) co_return tl::unexpected(signing_failure(std::move(outcome.bytes.error())));
            auto signature = cert::decode_sm2_signature_der(*outcome.bytes);
            if (!signature) {
                co_return tl::unexpected(
                    signing_failure(fmt::format("签名 ASN.1 DER 解码失败: {}", signature.error().description())));
            }
            co_return std::move(*signature);
        };
}

cert::RsaCsrSigner rsa_signer(SignerTarget target) {
    return [target = std::move(target)](codec::Bytes info) -> asio::awaitable<tl::expected<codec::Bytes, std::string>> {
        auto requesting = request_signature(target, Variant::Rsa, info);
        auto outcome = co_await std::move(requesting);
        // A refusal, a missing field or a base64 failure skips this branch and keeps its text
        // unprefixed.
        if (!outcome.bytes && outcome.link_failed) {
            co_return tl::unexpected(fmt::format("WS 请求失败: {}", outcome.bytes.error()));
        }
        co_return std::move(outcome.bytes);
    };
}

}  // namespace talv::services::ukey_csr_signers
