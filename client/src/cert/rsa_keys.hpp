#pragma once
// The few RSA operations the key texts and request builder need, on OpenSSL: 2048-bit key generation as
// PEM texts and reading a "PUBLIC KEY" PEM as an RSA SubjectPublicKeyInfo.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"

namespace talv::cert {

struct KeyPairPem;

// Modulus 2048 bits, exponent 65537; "PUBLIC KEY" (SubjectPublicKeyInfo) and "PRIVATE KEY" (PKCS#8)
// PEM with CR LF lines. Errors: "生成 RSA 私钥失败: {}", "RSA 公钥转 PEM 失败: {}", "RSA 私钥转 PEM 失败: {}".
tl::expected<KeyPairPem, std::string> rsa_generate_keypair();

// An RSA key from a "PUBLIC KEY" PEM text, written again as SubjectPublicKeyInfo DER (rsaEncryption).
// The error says which step failed, with the library's description.
struct RsaSpkiError {
    enum class Step { Parse, Encode } step;
    std::string text;
};
tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem);

}  // namespace talv::cert
