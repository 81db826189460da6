#pragma once
// The signing callbacks of a certificate request for a USB key: the request information goes to
// the sidecar's `sign` on that key, and the signature the token made comes back to the builder.

#include <cstdint>
#include <memory>
#include <string>

#include "cert/csr.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::services::ukey_csr_signers {

// The key that signs: the link handle, the key's name on both sides, and the link state whose
// record of that key's verified PIN a refusal saying the login is gone clears (login_lost).
struct SignerTarget {
    std::shared_ptr<ws_client::AppState> app;
    std::shared_ptr<ws_client::LinkState> link;
    ws_client::DeviceKey device;
    std::uint64_t limit_secs;  // the wait for the sidecar's signature
};

// SM2 with SM3 over Z_A of the default user ID ("SM3_SM2"), the signature asked as DER ("asn1")
// and read back as {r, s}. Errors, inside "签名失败: {}": the link's own text, the sidecar's
// message ("UKey 签名失败" without one), "UKey 签名响应中缺少 signature 字段",
// "签名 base64 解码失败: {}", "签名 ASN.1 DER 解码失败: {}".
cert::Sm2CsrSigner sm2_signer(SignerTarget target);

// PKCS#1 v1.5 over SHA-256, made by the token; the bytes as they come. Errors as sm2_signer's,
// without the "签名失败: {}" layer and with the link's text inside "WS 请求失败: {}".
cert::RsaCsrSigner rsa_signer(SignerTarget target);

}  // namespace talv::services::ukey_csr_signers
