#pragma once
// Machine-bound protection of a text: ChaCha20-Poly1305 under SHA-256 of the machine identifier,
// carried as Base64 of a DER EncryptedMessage {version 1, algorithm {OID, nonce}, ciphertext ‖ tag}.
//
// This is obfuscation, not protection: the key is derived from a public identifier that any program
// on the machine can read, so it keeps a text from opening elsewhere and nothing more. No road may use
// it to store private keys; soft identities keep their keys sealed under the user's PIN.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "utils/system.hpp"

namespace talv::cipher {

std::array<std::uint8_t, 32> sha256_digest(codec::ByteView data);
// The first 16 lower-case hexadecimal digits of SHA-256 of the text.
std::string derive_machine_key(std::string_view text);

// Errors: "密钥长度无效: {}", "加密失败: {}", "编码加密消息失败: {}".
tl::expected<std::string, std::string> encrypt_message(codec::ByteView plaintext, codec::ByteView key);
// Errors in the order of the checks: "base64解码失败: {}", "解析加密消息失败: {}", "不支持的版本号: {}",
// "不支持的加密算法OID: {}", "缺少加密算法参数(nonce)", "无效的nonce长度: {}，预期12字节",
// "密钥长度无效: {}", "解密失败: {}".
tl::expected<codec::SecureBytes, std::string> decrypt_message(std::string_view protected_text, codec::ByteView key);

tl::expected<std::string, std::string> seal_private_key_for_machine(
    std::string_view private_key, const utils::MachineIdSource& source = utils::system_machine_id_source());
tl::expected<std::string, std::string> open_private_key_for_machine(
    std::string_view protected_text, const utils::MachineIdSource& source = utils::system_machine_id_source());

}  // namespace talv::cipher
