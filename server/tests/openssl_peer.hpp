#pragma once
// OpenSSL as the independent party of the token tests: it checks the sidecar's SM2 and RSA
// signatures against the exported keys and makes ciphertexts for the sidecar to decrypt.

#include <openssl/ecdsa.h>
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
#include <codec/hex.hpp>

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

// The DER Signature of a raw r ‖ s (64 bytes).
inline codec::Bytes der_of_raw_signature(codec::ByteView raw) {
    if (raw.size() != 64) throw std::runtime_error("raw signature of " + std::to_string(raw.size()) + " bytes");
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* out = nullptr;
    const int size = i2d_ECDSA_SIG(sig.get(), &out);
    codec::Bytes der(out, out + size);
    OPENSSL_free(out);
    return der;
}

// The SM2 key of a private scalar (64 hex digits): a SEC1 ECPrivateKey without its point, which
// OpenSSL derives.
inline Pkey sm2_private_key(std::string_view scalar_hex) {
    auto scalar = codec::hex_decode(scalar_hex);
    if (!scalar || scalar->size() != 32) throw std::runtime_error("not a 32-byte scalar");
    codec::Bytes sec1 = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    sec1.insert(sec1.end(), scalar->begin(), scalar->end());
    for (const std::uint8_t byte : {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d}) sec1.push_back(byte);
    const unsigned char* p = sec1.data();
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(sec1.size())), EVP_PKEY_free);
    if (!key) throw std::runtime_error("OpenSSL refused the private key");
    return key;
}

// SM2 (DER Cipher) or RSA PKCS#1 v1.5 encryption or decryption; nothing when OpenSSL refuses.
inline std::optional<codec::Bytes> openssl_crypt(EVP_PKEY* key, codec::ByteView in, bool encrypt) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return std::nullopt;
    if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    const auto run = [&](unsigned char* out, std::size_t* size) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, size, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, size, in.data(), in.size());
    };
    std::size_t size = 0;
    if (run(nullptr, &size) != 1) return std::nullopt;
    codec::Bytes out(size);
    if (run(out.data(), &size) != 1) return std::nullopt;
    out.resize(size);
    return out;
}

inline codec::Bytes openssl_encrypt(EVP_PKEY* key, codec::ByteView message) {
    auto out = openssl_crypt(key, message, true);
    if (!out) throw std::runtime_error("OpenSSL refused to encrypt");
    return std::move(*out);
}

}  // namespace talv::server::test
