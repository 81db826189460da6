#pragma once
// OpenSSL as the independent party of the token tests: it checks the sidecar's SM2 and RSA
// signatures against the exported keys and makes ciphertexts for the sidecar to decrypt.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <codec/base64.hpp>
#include <codec/bytes.hpp>

namespace talv::server::test {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

inline codec::Bytes unbase64(std::string_view text) {
    auto bytes = codec::base64_decode(text);
    if (!bytes) throw std::runtime_error("not Base64: " + std::string(text));
    return std::move(*bytes);
}

inline std::string base64(codec::ByteView bytes) { return codec::base64_encode(bytes); }
inline std::string base64(std::string_view text) { return codec::base64_encode(codec::bytes_of(text)); }

// The key of a Base64 SubjectPublicKeyInfo (OpenSSL reads a point on the SM2 curve as an SM2 key).
inline Pkey public_key(std::string_view spki_base64) {
    const auto der = unbase64(spki_base64);
    const unsigned char* p = der.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    if (!key) throw std::runtime_error("OpenSSL refused the public key");
    return key;
}

// SM3 with Z_A of `id` for SM2 (DER signature), SHA-256 PKCS#1 v1.5 for RSA.
inline bool openssl_verify(EVP_PKEY* key, codec::ByteView message, codec::ByteView signature, std::string_view id = {}) {
    const bool sm2 = !EVP_PKEY_is_a(key, "RSA");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (sm2) {
        const std::string distid = id.empty() ? std::string("1234567812345678") : std::string(id);
        EVP_PKEY_CTX_set1_id(ctx.get(), distid.data(), distid.size());
        EVP_MD_CTX_set_pkey_ctx(md.get(), ctx.get());
    }
    if (EVP_DigestVerifyInit(md.get(), nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// SM2 encryption (DER Cipher) or RSA PKCS#1 v1.5 encryption of `message`.
inline codec::Bytes openssl_encrypt(EVP_PKEY* key, codec::ByteView message) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1) throw std::runtime_error("encrypt init");
    if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    std::size_t size = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) throw std::runtime_error("encrypt size");
    codec::Bytes out(size);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, message.data(), message.size()) != 1) throw std::runtime_error("encrypt");
    out.resize(size);
    return out;
}

}  // namespace talv::server::test
