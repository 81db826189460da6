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

#include "codec/utf8.hpp"
#include "crypto/random.hpp"

namespace talv::cipher {

namespace {

constexpr std::string_view kWrongPinOrDamaged = "PIN 码错误或私钥已损坏";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// Strict standard Base64: canonical "=" padding, no white space, no stray bits in the last symbol.
tl::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return tl::unexpected(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        const std::size_t symbols = last ? 4 - padding : 4;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (k >= symbols) {
                if (c != '=') return tl::unexpected(std::string{"invalid padding"});
                group <<= 6;
                continue;
            }
            const int v = value_of(c);
            if (v < 0) {
                return tl::unexpected(fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), i + k));
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        const std::uint32_t stray = padding == 2 && last ? group & 0xFFFF : padding == 1 && last ? group & 0xFF : 0;
        if (stray != 0) return tl::unexpected(fmt::format("non-canonical trailing bits at offset {}", i + symbols - 1));
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (symbols > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (symbols > 3) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
    // The HMAC key block: a password longer than a block is hashed first.
    std::array<std::uint8_t, SHA256_CBLOCK> key{};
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
    block[SHA256_DIGEST_LENGTH] = 0x80;
    block[SHA256_CBLOCK - 2] = (SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8 >> 8;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> u, t;
    SHA256_CTX state;
    // One compression of `block` from a keyed state (only its chaining words), the digest written
    // big-endian into the front of `to`.
    auto compress = [&state, &block](const SHA256_CTX& from, std::uint8_t* to) {
        std::copy(std::begin(from.h), std::end(from.h), std::begin(state.h));
        SHA256_Transform(&state, block.data());
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t w = __builtin_bswap32(state.h[i]);
            std::memcpy(to + 4 * i, &w, sizeof w);
        }
    };
    for (std::uint32_t index = 1, done = 0; done < out.size(); ++index) {
        // U1 = HMAC(P, S ‖ INT(index))
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                         static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        state = inner;
        SHA256_Update(&state, salt.data(), salt.size());
        SHA256_Update(&state, counter, sizeof counter);
        SHA256_Final(block.data(), &state);
        state = outer;
        SHA256_Update(&state, block.data(), SHA256_DIGEST_LENGTH);
        SHA256_Final(u.data(), &state);
        t = u;
        // U_j = HMAC(P, U_{j−1}): one compression from each keyed state
        std::copy(u.begin(), u.end(), block.begin());
        for (std::uint32_t j = 1; j < iterations; ++j) {
            compress(inner, block.data());
            compress(outer, block.data());
            for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= block[i];
        }
        const std::size_t take = std::min(t.size(), out.size() - done);
        std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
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
    pbkdf2_hmac_sha256(pin, salt, kPinKeyIterations, std::span<std::uint8_t>(key.data(), key.size()));
    return key;
}

tl::expected<std::string, std::string> seal_private_key(std::string_view private_key, std::string_view pin) {
    auto fail = [](std::string detail) { return tl::unexpected(fmt::format("AES-256-GCM 加密失败: {}", detail)); };
    if (private_key.size() > static_cast<std::size_t>(INT32_MAX) - kPinSaltSize - kPinNonceSize - kPinTagSize) {
        return fail("plaintext too long");
    }
    std::vector<std::uint8_t> sealed(kPinSaltSize + kPinNonceSize + private_key.size() + kPinTagSize);
    std::uint8_t* salt = sealed.data();
    std::uint8_t* nonce = salt + kPinSaltSize;
    std::uint8_t* body = nonce + kPinNonceSize;
    std::uint8_t* tag = body + private_key.size();
    if (!::crypto::os_random()({salt, kPinSaltSize}) || !::crypto::os_random()({nonce, kPinNonceSize})) return fail(openssl_error());

    auto key = derive_pin_key(codec::bytes_of(pin), {salt, kPinSaltSize});
    if (!key) return fail(key.error());
    CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    int written = 0;
    int final_len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &written, reinterpret_cast<const unsigned char*>(private_key.data()),
                          static_cast<int>(private_key.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + written, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kPinTagSize), tag) != 1) {
        return fail(openssl_error());
    }
    return encode_base64(sealed);
}

tl::expected<codec::SecretString, std::string> open_private_key(std::string_view sealed_text, std::string_view pin) {
    auto sealed = decode_base64(sealed_text);
    if (!sealed) return tl::unexpected(fmt::format("base64 解码失败: {}", sealed.error()));
    if (sealed->size() < kPinSaltSize + kPinNonceSize) return tl::unexpected(std::string{"加密数据长度不足"});
    // Too short for a tag is as unreadable as a wrong tag; neither tells what was wrong.
    if (sealed->size() < kPinSaltSize + kPinNonceSize + kPinTagSize) return tl::unexpected(std::string{kWrongPinOrDamaged});

    const std::uint8_t* salt = sealed->data();
    const std::uint8_t* nonce = salt + kPinSaltSize;
    const std::uint8_t* body = nonce + kPinNonceSize;
    const std::size_t body_len = sealed->size() - kPinSaltSize - kPinNonceSize - kPinTagSize;
    std::array<std::uint8_t, kPinTagSize> tag{};
    std::copy_n(body + body_len, kPinTagSize, tag.begin());

    auto key = derive_pin_key(codec::bytes_of(pin), {salt, kPinSaltSize});
    if (!key) return tl::unexpected(std::string{kWrongPinOrDamaged});
    std::string plain(body_len, '\0');
    CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    int written = 0;
    int final_len = 0;
    const bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, body,
                          static_cast<int>(body_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kPinTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_len) == 1;
    codec::SecretString text{std::move(plain)};
    if (!opened) {
        ERR_clear_error();
        return tl::unexpected(std::string{kWrongPinOrDamaged});
    }
    if (auto bad = codec::check_utf8(text.view())) {
        return tl::unexpected(fmt::format("私钥 UTF-8 解码失败: {}", bad->describe()));
    }
    return text;
}

}  // namespace talv::cipher
