#pragma once
// Private keys at rest: sealed under the user's PIN with PBKDF2-HMAC-SHA256 and AES-256-GCM.
// Sealed text: standard Base64 of salt (16) || nonce (12) || ciphertext || tag (16); stored
// databases rely on exactly this layout.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/secret.hpp"

namespace talv::cipher {

inline constexpr std::uint32_t kPinKeyIterations = 100000;
inline constexpr std::size_t kPinSaltSize = 16;
inline constexpr std::size_t kPinNonceSize = 12;
inline constexpr std::size_t kPinTagSize = 16;

using PinKey = codec::SecretBytes<32>;

// PBKDF2-HMAC-SHA256 of the PIN's bytes with the salt, 100000 iterations, 32 bytes. It fails
// only when the library cannot run (no memory); the text then says so.
tl::expected<PinKey, std::string> derive_pin_key(std::span<const std::uint8_t> pin, std::span<const std::uint8_t> salt);

// PBKDF2-HMAC-SHA256 (RFC 8018) into `out`, of any length, for iterations ≥ 1: the keyed inner and
// outer hash states are made once, and each iteration costs one SHA-256 compression per state.
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out);

// Seals the private key's text under the PIN, used exactly as given (fresh salt and nonce each
// time). Error: "AES-256-GCM 加密失败: {}".
tl::expected<std::string, std::string> seal_private_key(std::string_view private_key, std::string_view pin);

// Opens a sealed text with the PIN, used exactly as given. Errors: "base64 解码失败: {}",
// "加密数据长度不足" (fewer than 28 bytes), "PIN 码错误或私钥已损坏" (wrong PIN or damaged text,
// not told apart), "私钥 UTF-8 解码失败: {}".
tl::expected<codec::SecretString, std::string> open_private_key(std::string_view sealed, std::string_view pin);

}  // namespace talv::cipher
