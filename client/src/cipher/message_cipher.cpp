/*
 * Encrypts data to a certificate's SM2 key, decrypts such messages with a private key, and
 * encrypts data with SM4 into hexadecimal text. The two SM2 functions are counterparts: the Base64
 * that one returns is what the other takes, provided the private key belongs to the certificate.
 * Each function works through its steps in order and returns at the first failure with a text
 * naming that step.
 */
#include "cipher/message_cipher.hpp"

#include <vector>

#include <fmt/format.h>

#include "cert/key_text.hpp"
#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "client_crypto/padding/pkcs7.hpp"
#include "client_crypto/sm2/p256_ecc_encrypt.hpp"
#include "client_crypto/sm4/sm4_cipher.hpp"
#include "logging/log.hpp"

namespace talv::cipher {

namespace ccrypto = talv::crypto;

namespace {

const std::shared_ptr<spdlog::logger>& encrypt_log() {
    // The logger is fetched on the first call and not at program start, and the static keeps it
    // alive for the returned reference.
    static const auto log = logging::logger("talv_client::cipher::encrypt");
    return log;
}

const std::shared_ptr<spdlog::logger>& decrypt_log() {
    static const auto log = logging::logger("talv_client::cipher::decrypt");
    return log;
}

}  // namespace

tl::expected<std::string, std::string> sm2_encrypt_to_cert(codec::ByteView data, std::string_view certificate) {
    auto key = cert::public_key_from_cert_text(certificate);
    if (!key) return tl::unexpected(key.error());
    // The two flags set the ciphertext layout and must equal those given to sm2_decrypt below;
    // changed on one side alone, messages no longer open.
    auto ciphertext = ccrypto::sm2_encrypt(*key, data, false, true);
    if (!ciphertext) {
        const auto text = ccrypto::sm2_error_text(ciphertext.error());
        encrypt_log()->error("SM2 加密失败: {}", text);
        return tl::unexpected(fmt::format("加密失败: {}", text));
    }
    return codec::base64_encode(*ciphertext);
}

tl::expected<std::string, std::string> sm2_decrypt_with_private_key(std::string_view ciphertext_base64,
                                                                    std::string_view private_key) {
    // The ciphertext is decoded before the key is read, so its error comes first when both are
    // bad.
    auto bytes = codec::base64_decode(ciphertext_base64);
    if (!bytes) return tl::unexpected(fmt::format("Base64 解码失败: {}", bytes.error().description()));
    // A PEM is required here; the Base64 SEC1 form that the signer also accepts is refused.
    auto key = cert::decode_sm2_private_key_pem(codec::trim_whitespace(private_key));
    if (!key) return tl::unexpected(fmt::format("私钥解析失败: {}", key.error().description()));
    auto plain = ccrypto::sm2_decrypt(*key, *bytes, false, true);
    if (!plain) return tl::unexpected(fmt::format("SM2 解密失败: {}", ccrypto::sm2_error_text(plain.error())));
    decrypt_log()->debug("解密数据长度: {} 字节", plain->size());
    std::string text(plain->begin(), plain->end());
    // The decrypted buffer is cleared as soon as the string holds its copy, ahead of the UTF-8
    // check that may return early.
    codec::secure_wipe(plain->data(), plain->size());
    if (auto bad = codec::check_utf8(text)) return tl::unexpected(fmt::format("UTF-8 解码失败: {}", bad->describe()));
    return text;
}

tl::expected<std::string, std::string> sm4_encrypt_hex_text(codec::ByteView key, codec::ByteView data) {
    std::vector<std::uint8_t> padded(data.begin(), data.end());
    // Padding is added even to whole blocks: 5 bytes gain 11 bytes of 0x0b and give 32 hexadecimal
    // digits, while 16 bytes gain a full block and give 64.
    if (auto ok = ccrypto::pkcs7_add_padding(padded, 16); !ok) {
        return tl::unexpected(fmt::format("PKCS7 填充失败: {}", ok.error()));
    }
    auto keys = ccrypto::sm4_expand_key(key);
    if (!keys) return tl::unexpected(fmt::format("SM4 密钥初始化失败: {}", ccrypto::sm4_error_text(keys.error())));
    auto out = ccrypto::sm4_encrypt_blocks(*keys, padded);
    // The padded copy holds the plaintext, so it is cleared once the blocks are encrypted; the
    // caller's own data is left untouched.
    codec::secure_wipe(padded.data(), padded.size());
    return codec::hex_encode(out);
}

}  // namespace talv::cipher
