#pragma once
// The token's SM2 key pair as an OpenSSL key, and scripted vendor entries that use it: an independent
// party signs digests and decrypts cipher blobs, so our encodings are checked against OpenSSL's.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "codec/bytes.hpp"
#include "fake_vendor.hpp"
#include "sm2_peers.hpp"
#include "vekta/crypto/encoding.hpp"
#include "vekta/skf_abi.h"

namespace vekta::test {

using codec::Bytes;

inline Bytes der_of_pubkey(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// The token's key pair: an OpenSSL SM2 key, shared by the scripted entries.
inline EVP_PKEY* token_key() {
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return key;
}

inline std::string hex(const BYTE* data, std::size_t size) { return fmt::format("{:02x}", fmt::join(data, data + size, "")); }

// The token's digest signature (no Z value: the host computed the digest) laid into the blob.
inline ULONG openssl_sign_digest(BYTE* digest, ULONG length, ECCSIGNATUREBLOB* blob) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(token_key(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t size = 128;
    Bytes der(size);
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der.data(), &size, digest, length) != 1) {
        blob->r[63] = blob->s[63] = 1;  // not a 32-byte digest: any valid-looking values
        return 0;
    }
    der.resize(size);
    const auto values = sm2_peers::values_of_der(der);
    std::memcpy(blob->r + 32, values.r.data(), 32);
    std::memcpy(blob->s + 32, values.s.data(), 32);
    return 0;
}

// OpenSSL decrypts the blob's DER form; two calls, size first. A scripted length replaces the size.
inline ULONG openssl_decrypt_entry(HCONTAINER, BYTE flag, PECCCIPHERBLOB blob, BYTE* out, ULONG* length) {
    vendor.log.push_back(fmt::format("ECCDecrypt({},{},{})", flag, out == nullptr ? "null" : "buf", *length));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob);
    auto der = cipher_blob_to_der({bytes, kCipherBlobHeaderSize + blob->CipherLen}, blob->CipherLen);
    auto plain = sm2_peers::openssl_crypt(token_key(), *der, false);
    if (!plain) return 0x0a000002;
    if (out != nullptr) std::memcpy(out, plain->data(), std::min<std::size_t>(*length, plain->size()));
    *length = vendor.calls < vendor.lengths.size() ? vendor.lengths[vendor.calls] : static_cast<ULONG>(plain->size());
    ++vendor.calls;
    return 0;
}


}  // namespace vekta::test
