/*
 * Encrypts a text under a key hashed from the machine identifier and opens it again on a machine
 * with the same identifier. Sealing goes from identifier to SHA-256 key to ChaCha20-Poly1305, then
 * into a DER record and Base64; opening undoes these steps in reverse and checks each field before
 * any decryption. encrypt_message and decrypt_message take any 32-byte key, and the two machine
 * functions add the key derivation, the wiping of the key and an outer error prefix. Nothing is
 * kept between calls, since the nonce travels inside the record.
 */
#include "cipher/machine_key.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "codec/base64.hpp"
#include "codec/der.hpp"
#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/random.hpp"

namespace talv::cipher {
namespace {

using ::crypto::openssl_error;

namespace der = codec::der;

// Written by encrypt_message and compared as text by decrypt_message; changing it makes earlier
// records unreadable.
constexpr std::string_view kAeadOid = "1.2.840.113549.1.9.16.3.18";  // id-alg-AEADChaCha20Poly1305
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
// The tag has no field of its own: it is the last 16 bytes of the ciphertext octet string.
constexpr std::size_t kTagSize = 16;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The record as decoded, before its values are judged. decode_message checks the structure;
// version, algorithm and nonce length are left to decrypt_message, which has its own error text
// for each.
struct EncryptedMessage {
    std::int64_t version = 0;
    der::Oid algorithm;
    // The nonce. Empty when the algorithm sequence ends after its OID, which is kept apart from a
    // nonce of the wrong length.
    std::optional<codec::Bytes> parameters;
    codec::Bytes ciphertext;
};

// OpenSSL gets a bare key pointer and reads 32 bytes from it, so a shorter key has to be refused
// before the cipher is set up.
tl::expected<void, std::string> check_key(codec::ByteView key) {
    if (key.size() != kKeySize) {
        return tl::unexpected(fmt::format("密钥长度无效: expected {} bytes, got {}", kKeySize, key.size()));
    }
    return {};
}

tl::expected<EncryptedMessage, codec::Error> decode_message(codec::ByteView input) {
    der::Reader top(input);
    auto r = top.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    EncryptedMessage msg;
    auto version = codec::with_context(r->read_int64(), "EncryptedMessage.version");
    if (!version) return tl::unexpected(version.error());
    msg.version = *version;
    auto alg = codec::with_context(r->enter_sequence(), "EncryptedMessage.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    auto oid = codec::with_context(alg->read_oid(), "AlgorithmIdentifier.algorithm");
    // The inner field is named first and the enclosing one added here, so the error shows the
    // whole path to the field.
    if (!oid) return tl::unexpected(std::move(oid.error()).in("EncryptedMessage.algorithm"));
    msg.algorithm = std::move(*oid);
    // An absent nonce is accepted at this point. Anything other than an OCTET STRING is left
    // unread and makes expect_end fail below.
    if (alg->next_is(der::tags::OctetString)) {
        auto nonce = codec::with_context(alg->read_octet_string(), "AlgorithmIdentifier.parameters");
        if (!nonce) return tl::unexpected(std::move(nonce.error()).in("EncryptedMessage.algorithm"));
        // The reader hands out a range over its input, and copying it makes the message
        // independent of the input buffer.
        msg.parameters = codec::Bytes(nonce->begin(), nonce->end());
    }
    if (auto end = alg->expect_end(); !end) return tl::unexpected(std::move(end.error()).in("EncryptedMessage.algorithm"));
    auto ct = codec::with_context(r->read_octet_string(), "EncryptedMessage.ciphertext");
    if (!ct) return tl::unexpected(ct.error());
    msg.ciphertext = codec::Bytes(ct->begin(), ct->end());
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return msg;
}

// The full 32-byte digest, as the cipher needs. derive_machine_key is a separate, shortened text
// form and does not yield a key that check_key accepts.
std::array<std::uint8_t, 32> machine_key(const std::string& uid) { return sha256_digest(codec::bytes_of(uid)); }

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(codec::ByteView data) {
    std::array<std::uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

std::string derive_machine_key(std::string_view text) {
    // Eight bytes give 16 hexadecimal digits. The digest is a temporary that lives until the end
    // of this expression, long enough for the view into it.
    return codec::hex_encode(codec::ByteView(sha256_digest(codec::bytes_of(text))).first(8));
}

tl::expected<std::string, std::string> encrypt_message(codec::ByteView plaintext, codec::ByteView key) {
    if (auto ok = check_key(key); !ok) return tl::unexpected(ok.error());
    // One machine uses the same key for each text it seals, so every message needs a fresh nonce:
    // repeating one under the same key would break both secrecy and authentication in
    // ChaCha20-Poly1305.
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!::crypto::os_random()(nonce)) {
        return tl::unexpected(fmt::format("加密失败: {}", openssl_error("random generator failed")));
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Room for the ciphertext, which is as long as the plaintext, and the tag behind it: 100 bytes
    // of plaintext give 116, with the tag at offset 100.
    codec::Bytes sealed(plaintext.size() + kTagSize);
    int len = 0;
    // The order is fixed: the tag exists only after the final step. There, the write position is
    // computed from the old len before OpenSSL overwrites it.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, sealed.data() + plaintext.size()) != 1) {
        return tl::unexpected(fmt::format("加密失败: {}", openssl_error("ChaCha20-Poly1305 failed")));
    }
    // The writing order must match the reading order in decode_message: version, then the
    // algorithm sequence with OID and nonce, then the sealed bytes. The inner sequence is closed
    // before the ciphertext is written.
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(1);
    auto alg = w.begin_sequence();
    w.write_oid(kAeadOid);
    w.write_octet_string(nonce);
    w.end(alg);
    w.write_octet_string(sealed);
    w.end(seq);
    auto der = w.finish();
    if (!der) return tl::unexpected(fmt::format("编码加密消息失败: {}", der.error().description()));
    return codec::base64_encode(*der);
}

tl::expected<codec::SecureBytes, std::string> decrypt_message(std::string_view protected_text, codec::ByteView key) {
    auto der = codec::base64_decode(protected_text);
    if (!der) return tl::unexpected(fmt::format("base64解码失败: {}", der.error().description()));
    auto msg = decode_message(*der);
    if (!msg) return tl::unexpected(fmt::format("解析加密消息失败: {}", msg.error().description()));
    // The version is judged before the algorithm, so a record of another version is reported as
    // such even if its OID is unknown too.
    if (msg->version != 1) return tl::unexpected(fmt::format("不支持的版本号: {}", msg->version));
    if (msg->algorithm.to_text() != kAeadOid) {
        return tl::unexpected(fmt::format("不支持的加密算法OID: {}", msg->algorithm.to_text()));
    }
    if (!msg->parameters) return tl::unexpected(std::string{"缺少加密算法参数(nonce)"});
    if (msg->parameters->size() != kNonceSize) {
        return tl::unexpected(fmt::format("无效的nonce长度: {}，预期12字节", msg->parameters->size()));
    }
    if (auto ok = check_key(key); !ok) return tl::unexpected(ok.error());
    // Sizes are unsigned, so without this test the subtraction below would wrap to a huge length.
    // Exactly 16 bytes are allowed and stand for an empty plaintext.
    if (msg->ciphertext.size() < kTagSize) return tl::unexpected(std::string{"解密失败: ciphertext shorter than its tag"});

    const std::size_t body = msg->ciphertext.size() - kTagSize;
    codec::SecureBytes plain(body);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    auto* tag = msg->ciphertext.data() + body;
    // The expected tag has to be set before the final step, which compares it. Until that step
    // succeeds the bytes in plain are unauthenticated, so they are returned only after it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), msg->parameters->data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, msg->ciphertext.data(), static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
        return tl::unexpected(fmt::format("解密失败: {}", openssl_error("authentication failed")));
    }
    return plain;
}

tl::expected<std::string, std::string> seal_private_key_for_machine(std::string_view private_key,
                                                                    const utils::MachineIdSource& source) {
    auto uid = utils::machine_uid(source);
    if (!uid) return tl::unexpected(uid.error());
    auto key = machine_key(*uid);
    auto sealed = encrypt_message(codec::bytes_of(private_key), key);
    // Wiped before the result is tested, so the key is cleared on success and on failure alike.
    codec::secure_wipe(key.data(), key.size());
    if (!sealed) return tl::unexpected(fmt::format("加密私钥失败: {}", sealed.error()));
    return sealed;
}

tl::expected<std::string, std::string> open_private_key_for_machine(std::string_view protected_text,
                                                                    const utils::MachineIdSource& source) {
    auto uid = utils::machine_uid(source);
    if (!uid) return tl::unexpected(uid.error());
    auto key = machine_key(*uid);
    auto plain = decrypt_message(protected_text, key);
    codec::secure_wipe(key.data(), key.size());
    // A text sealed on another machine ends here: its key differs, so authentication fails and the
    // inner error follows this prefix.
    if (!plain) return tl::unexpected(fmt::format("解密私钥失败: {}", plain.error()));
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    // Decryption yields arbitrary bytes, while the result is promised as text; invalid UTF-8 is
    // refused before the copy into a string is made.
    if (auto bad = codec::check_utf8(text)) return tl::unexpected(fmt::format("私钥解码失败: {}", bad->describe()));
    return std::string(text);
}

}  // namespace talv::cipher
