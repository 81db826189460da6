#pragma once
// Message encryption with certificates and keys: SM2 to the public key of a certificate, SM2
// decryption with a "PRIVATE KEY" text (C1 ‖ C3 ‖ C2, C1 uncompressed, as Base64), and SM4 of whole
// blocks with PKCS#7 padding to lower-case hexadecimal.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"

namespace talv::cipher {

// The certificate is PEM or Base64 DER. Errors: the certificate reader's text, "加密失败: {}".
tl::expected<std::string, std::string> sm2_encrypt_to_cert(codec::ByteView data, std::string_view certificate);
// Errors: "Base64 解码失败: {}", "私钥解析失败: {}", "SM2 解密失败: {}", "UTF-8 解码失败: {}".
tl::expected<std::string, std::string> sm2_decrypt_with_private_key(std::string_view ciphertext_base64,
                                                                    std::string_view private_key);
// Errors: "PKCS7 填充失败: {}", "SM4 密钥初始化失败: {}", "SM4 加密失败: {}".
tl::expected<std::string, std::string> sm4_encrypt_hex_text(codec::ByteView key, codec::ByteView data);

}  // namespace talv::cipher
