#pragma once
// Helpers shared by the SM2 tests: hex literals, and the same keys and signatures on OpenSSL's side.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"
#include "crypto/sm2/key.hpp"

namespace sm2_test {

using Bytes = std::vector<std::uint8_t>;

// Hex with spaces allowed for reading.
inline Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact.push_back(c);
    return *codec::hex_decode(compact);
}
inline std::string to_hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b, codec::HexCase::Upper); }

using codec::bytes_of;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey openssl_private_key(std::span<const std::uint8_t> pkcs8) {
    const unsigned char* p = pkcs8.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
}
inline Pkey openssl_public_key(std::span<const std::uint8_t> spki) {
    const unsigned char* p = spki.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// DER signature of SM3(Z ‖ message) made by OpenSSL with the given ID.
inline Bytes openssl_sign(EVP_PKEY* key, std::span<const std::uint8_t> id, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    std::size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size());
    Bytes sig(len);
    EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size());
    sig.resize(len);
    md.reset();
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

inline bool openssl_verify(EVP_PKEY* key, std::span<const std::uint8_t> id, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> der) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    int ok = EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size());
    md.reset();
    EVP_PKEY_CTX_free(pctx);
    return ok == 1;
}

}  // namespace sm2_test
