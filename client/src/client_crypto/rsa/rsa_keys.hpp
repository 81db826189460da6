#pragma once
// RSA for soft identities, over OpenSSL: 2048-bit keys with exponent 65537, PKCS#8 "PRIVATE KEY" and
// SubjectPublicKeyInfo "PUBLIC KEY" PEM texts with 64-character lines ended by CR LF, and
// RSASSA-PKCS1-v1_5 signatures over SHA-256 as one-line padded standard Base64.
// Errors are texts: a fixed prefix and OpenSSL's or the codec's description.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"

namespace talv::crypto {

struct RsaKeyTexts {
    std::string public_pem;
    std::string private_pem;  // wiped when released
    RsaKeyTexts() = default;
    RsaKeyTexts(std::string pub, std::string priv) : public_pem(std::move(pub)), private_pem(std::move(priv)) {}
    RsaKeyTexts(const RsaKeyTexts&) = default;
    RsaKeyTexts(RsaKeyTexts&&) noexcept = default;
    RsaKeyTexts& operator=(const RsaKeyTexts&) = default;
    RsaKeyTexts& operator=(RsaKeyTexts&&) noexcept = default;
    ~RsaKeyTexts();
};

// Errors: "生成 RSA 私钥失败: {}", "RSA 公钥转 PEM 失败: {}", "RSA 私钥转 PEM 失败: {}".
tl::expected<RsaKeyTexts, std::string> rsa_generate_keypair();
// The key text is trimmed of white space first. Errors: "解析 RSA 私钥 PEM 失败: {}", "RSA 签名失败: {}".
tl::expected<std::string, std::string> rsa_sign_sha256(std::span<const std::uint8_t> data, std::string_view private_pem);
// An RSA key from a "PUBLIC KEY" PEM text (not trimmed), written again as SubjectPublicKeyInfo DER.
// The error names the step that failed, with the codec's description, OpenSSL's first queued error
// for DER that is no public key, or "not an RSA public key".
struct RsaSpkiError {
    enum class Step { Parse, Encode } step;
    std::string text;
};
tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem);

// false for a signature that does not verify. Errors: "解析 RSA 公钥 PEM 失败: {}" (as the Parse step
// above, after trimming),
// "签名 base64 解码失败: {}" (the signature text is not trimmed).
tl::expected<bool, std::string> rsa_verify_sha256(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                                  std::string_view public_pem);

}  // namespace talv::crypto
