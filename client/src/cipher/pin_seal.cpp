/*
 * Seals a private key's text under a PIN into one Base64 record, and opens such a record again.
 * Both directions derive the AES key from the PIN and the salt at the record's front, so the salt
 * has to be in place before the key is derived. Sealing fills one buffer in the order salt, nonce,
 * ciphertext, tag; opening finds each part by the same offsets. Decrypted bytes count as the key's
 * text once the GCM tag has matched and the UTF-8 check has passed.
 */
#include "cipher/pin_seal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

// SHA-256's block function is what makes each iteration one compression; OpenSSL keeps it under the
// deprecated low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/random.hpp"

namespace talv::cipher {

namespace {

// Shared by the short record, the failed derivation and the failed tag check, so that a caller
// cannot tell them apart.
constexpr std::string_view kWrongPinOrDamaged = "PIN 码错误或私钥已损坏";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The sealed text's bytes, or the refusal of its Base64 in the words open_private_key's callers
// show: a wrong length first, then the first byte outside the alphabet ("=" where it does not
// belong included), then stray bits in the last symbol.
tl::expected<codec::Bytes, std::string> decode_sealed(std::string_view text) {
    // Tested before decoding so that the length wins over a bad byte: "ab!de" is refused for its
    // length 5, not for the "!".
    if (text.size() % 4 != 0) return tl::unexpected(fmt::format("invalid length {}", text.size()));
    auto bytes = codec::base64_decode(text);
    if (bytes) return std::move(*bytes);
    const auto& error = bytes.error();
    // An error without an offset is reported at offset 0.
    const std::size_t at = error.offset.value_or(0);
    switch (error.kind) {
        case codec::ErrorKind::InvalidCharacter:
        case codec::ErrorKind::InvalidPadding:
            return tl::unexpected(fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[at]), at));
        case codec::ErrorKind::NonCanonicalBits:
            return tl::unexpected(fmt::format("non-canonical trailing bits at offset {}", at));
        default: return tl::unexpected(error.description());
    }
}

}  // namespace

// Each 32-byte output block is the XOR of U1 to U_iterations. `inner` and `outer` hold the hash
// states after the padded key block; they are copied from and not changed, so one pair serves
// every block and iteration.
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
    // The HMAC key block: a password longer than a block is hashed first.
    std::array<std::uint8_t, SHA256_CBLOCK> key{};
    // A 64-byte password is copied whole; a 65-byte one becomes its 32-byte digest. The zeros
    // `key` starts with fill the rest, as HMAC requires.
    if (password.size() > key.size()) {
        SHA256(password.data(), password.size(), key.data());
    } else {
        std::copy(password.begin(), password.end(), key.begin());
    }
    std::array<std::uint8_t, SHA256_CBLOCK> pad;
    SHA256_CTX inner, outer;
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad.data(), pad.size());
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad.data(), pad.size());

    // Every later message is one 32-byte digest after the key block: one block, padded once here.
    std::array<std::uint8_t, SHA256_CBLOCK> block{};
    // SHA-256's own padding: the 0x80 marker follows the digest at byte 32, and the message's bit
    // length ends the block. Key block and digest make (64 + 32) * 8 = 768 = 0x300 bits, so byte
    // 62 is 3 and byte 63 stays 0.
    block[SHA256_DIGEST_LENGTH] = 0x80;
    block[SHA256_CBLOCK - 2] = (SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8 >> 8;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> u, t;
    SHA256_CTX state;
    // One compression of `block` from a keyed state (only its chaining words), the digest written
    // big-endian into the front of `to`.
    auto compress = [&state, &block](const SHA256_CTX& from, std::uint8_t* to) {
        // The chaining words are enough: the padding is already in `block`, so the context's byte
        // count and buffer play no part in a bare transform.
        std::copy(std::begin(from.h), std::end(from.h), std::begin(state.h));
        SHA256_Transform(&state, block.data());
        for (int i = 0; i < 8; ++i) {
            // The state words are host integers; on a little-endian machine the swap puts their
            // bytes in digest order.
            const std::uint32_t w = __builtin_bswap32(state.h[i]);
            std::memcpy(to + 4 * i, &w, sizeof w);
        }
    };
    // PBKDF2 numbers its blocks from 1. An empty `out` runs no block.
    for (std::uint32_t index = 1, done = 0; done < out.size(); ++index) {
        // U1 = HMAC(P, S ‖ INT(index))
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                         static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        state = inner;
        SHA256_Update(&state, salt.data(), salt.size());
        SHA256_Update(&state, counter, sizeof counter);
        // Writes only the first 32 bytes of `block`, so the padding laid down from byte 32 on
        // survives for the loop below.
        SHA256_Final(block.data(), &state);
        state = outer;
        SHA256_Update(&state, block.data(), SHA256_DIGEST_LENGTH);
        SHA256_Final(u.data(), &state);
        t = u;
        // U_j = HMAC(P, U_{j−1}): one compression from each keyed state
        std::copy(u.begin(), u.end(), block.begin());
        // Starts at 1 because U1 is already in `t`: 100000 iterations make 99999 rounds here.
        for (std::uint32_t j = 1; j < iterations; ++j) {
            // The order matters: the first call replaces U_{j−1} with the inner digest, and the
            // second turns that into U_j in the same place.
            compress(inner, block.data());
            compress(outer, block.data());
            for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= block[i];
        }
        // The last block may be cut: 40 bytes of output take 32 and then 8.
        const std::size_t take = std::min(t.size(), out.size() - done);
        std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    // The keyed states are as secret as the password, since an HMAC can be computed from them
    // without it.
    for (void* secret : {static_cast<void*>(&inner), static_cast<void*>(&outer), static_cast<void*>(&state)})
        OPENSSL_cleanse(secret, sizeof(SHA256_CTX));
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(u.data(), u.size());
    OPENSSL_cleanse(t.data(), t.size());
}

tl::expected<PinKey, std::string> derive_pin_key(std::span<const std::uint8_t> pin, std::span<const std::uint8_t> salt) {
    PinKey key;
    // 32 bytes are exactly one SHA-256 digest, so a single PBKDF2 block is computed.
    pbkdf2_hmac_sha256(pin, salt, kPinKeyIterations, std::span<std::uint8_t>(key.data(), key.size()));
    return key;
}

tl::expected<std::string, std::string> seal_private_key(std::string_view private_key, std::string_view pin) {
    auto fail = [](std::string detail) { return tl::unexpected(fmt::format("AES-256-GCM 加密失败: {}", detail)); };
    // EVP takes lengths as int; this bound keeps the whole record, not just the text, within that
    // range.
    if (private_key.size() > static_cast<std::size_t>(INT32_MAX) - kPinSaltSize - kPinNonceSize - kPinTagSize) {
        return fail("plaintext too long");
    }
    // The pointers below point into this buffer, so it must not be resized. For a 1700-byte key it
    // has 1744 bytes, with the body at 28 and the tag at 1728.
    std::vector<std::uint8_t> sealed(kPinSaltSize + kPinNonceSize + private_key.size() + kPinTagSize);
    std::uint8_t* salt = sealed.data();
    std::uint8_t* nonce = salt + kPinSaltSize;
    std::uint8_t* body = nonce + kPinNonceSize;
    std::uint8_t* tag = body + private_key.size();
    // GCM must not meet the same key and nonce twice; a fresh salt also gives a fresh key for the
    // same PIN.
    if (!::crypto::os_random()({salt, kPinSaltSize}) || !::crypto::os_random()({nonce, kPinNonceSize})) {
        return fail(::crypto::openssl_error("unknown error"));
    }

    auto key = derive_pin_key(codec::bytes_of(pin), {salt, kPinSaltSize});
    if (!key) return fail(key.error());
    CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    int written = 0;
    int final_len = 0;
    // No nonce length is set because 12 bytes is GCM's default. GCM writes as many bytes as it
    // reads, so the body fits exactly, and the tag exists only after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &written, reinterpret_cast<const unsigned char*>(private_key.data()),
                          static_cast<int>(private_key.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + written, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kPinTagSize), tag) != 1) {
        return fail(::crypto::openssl_error("unknown error"));
    }
    return codec::base64_encode(sealed);
}

tl::expected<codec::SecretString, std::string> open_private_key(std::string_view sealed_text, std::string_view pin) {
    auto sealed = decode_sealed(sealed_text);
    if (!sealed) return tl::unexpected(fmt::format("base64 解码失败: {}", sealed.error()));
    if (sealed->size() < kPinSaltSize + kPinNonceSize) return tl::unexpected(std::string{"加密数据长度不足"});
    // Too short for a tag is as unreadable as a wrong tag; neither tells what was wrong.
    if (sealed->size() < kPinSaltSize + kPinNonceSize + kPinTagSize) return tl::unexpected(std::string{kWrongPinOrDamaged});

    const std::uint8_t* salt = sealed->data();
    const std::uint8_t* nonce = salt + kPinSaltSize;
    const std::uint8_t* body = nonce + kPinNonceSize;
    const std::size_t body_len = sealed->size() - kPinSaltSize - kPinNonceSize - kPinTagSize;
    std::array<std::uint8_t, kPinTagSize> tag{};
    // Copied out because the control call takes a non-const pointer.
    std::copy_n(body + body_len, kPinTagSize, tag.begin());

    auto key = derive_pin_key(codec::bytes_of(pin), {salt, kPinSaltSize});
    if (!key) return tl::unexpected(std::string{kWrongPinOrDamaged});
    std::string plain(body_len, '\0');
    CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    int written = 0;
    int final_len = 0;
    // The update step yields bytes that are not yet authenticated; only the final call compares
    // the tag, so it must have been set by then.
    const bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, body,
                          static_cast<int>(body_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kPinTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_len) == 1;
    // Moved before `opened` is tested, so the bytes of a failed opening go to the secret's owner
    // too.
    codec::SecretString text{std::move(plain)};
    if (!opened) {
        // Leaves no stale entry for a later OpenSSL error report on this thread.
        ERR_clear_error();
        return tl::unexpected(std::string{kWrongPinOrDamaged});
    }
    // Sealing does not check the encoding, so text that was not UTF-8 is first noticed here.
    if (auto bad = codec::check_utf8(text.view())) {
        return tl::unexpected(fmt::format("私钥 UTF-8 解码失败: {}", bad->describe()));
    }
    return text;
}

}  // namespace talv::cipher
