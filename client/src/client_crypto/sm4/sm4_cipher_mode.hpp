#pragma once
// SM4 modes: a cipher object binding an expanded key to CFB (full 128-bit feedback), OFB, CTR
// (128-bit big-endian counter), CBC with PKCS#7 padding, or GCM; the IV and the associated data
// (used by GCM only) are arguments of every call. Also the SM4 text decryption of hex text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "client_crypto/sm4/sm4_cipher.hpp"

namespace talv::crypto {

enum class Sm4Mode : std::uint8_t { Cfb = 0, Ofb = 1, Ctr = 2, Cbc = 3, Gcm = 4 };

// Read-only once built; may be used from several threads at once.
class Sm4ModeCipher {
public:
    Sm4ModeCipher(const Sm4RoundKeys& keys, Sm4Mode mode);
    const Sm4RoundKeys& round_keys() const { return m_keys; }
    const Sm4RoundKeys& decryption_keys() const { return m_decrypt; }
    Sm4Mode mode() const { return m_mode; }

private:
    Sm4RoundKeys m_keys;
    Sm4RoundKeys m_decrypt;  // the same keys reversed
    Sm4Mode m_mode;
};

// BlockSize unless the key has 16 bytes.
tl::expected<Sm4ModeCipher, Sm4ErrorKind> sm4_mode_new(std::span<const std::uint8_t> key, Sm4Mode mode);

// IVs are 16 bytes (GCM: 12 or 16), else BlockSize. CFB, OFB and CTR take any length; CBC decryption
// gives DataLength for a length that is not a positive multiple of 16 and CbcPadding unless the last
// byte v is 1 to 16 and the last v bytes all equal v; GCM encryption gives InvalidInputLength beyond
// 2^32 − 2 blocks, GCM decryption InvalidTag for a tag that does not match and InvalidInputLength for
// an input shorter than the tag.
tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> sm4_mode_encrypt(const Sm4ModeCipher& cipher,
                                                                       std::span<const std::uint8_t> aad,
                                                                       std::span<const std::uint8_t> plaintext,
                                                                       std::span<const std::uint8_t> iv);
tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> sm4_mode_decrypt(const Sm4ModeCipher& cipher,
                                                                       std::span<const std::uint8_t> aad,
                                                                       std::span<const std::uint8_t> ciphertext,
                                                                       std::span<const std::uint8_t> iv);

// CTR and OFB are their own inverses.
std::vector<std::uint8_t> sm4_ctr_apply(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t, 16> counter);
std::vector<std::uint8_t> sm4_ofb_apply(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t, 16> iv);

// Hex text → SM4 over whole blocks → PKCS#7 stripped leniently → UTF-8 text. Errors:
// "十六进制解码失败: {}", "SM4 密钥初始化失败: {}", "PKCS7 去填充失败: {}", "UTF-8 解码失败: {}".
tl::expected<std::string, std::string> sm4_decrypt_hex_text(std::span<const std::uint8_t> key, std::string_view hex);

}  // namespace talv::crypto
