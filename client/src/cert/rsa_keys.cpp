#include "cert/rsa_keys.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cert/key_text.hpp"
#include "codec/pem.hpp"

namespace talv::cert {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// An i2d function's output in a buffer that is wiped when released (it may hold a private key).
template <class F>
tl::expected<codec::SecureBytes, std::string> to_der(F&& i2d) {
    const int len = i2d(nullptr);
    if (len <= 0) return tl::unexpected(openssl_error("DER encoding failed"));
    codec::SecureBytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d(&p) != len) return tl::unexpected(openssl_error("DER encoding failed"));
    return out;
}

}  // namespace

tl::expected<KeyPairPem, std::string> rsa_generate_keypair() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        return tl::unexpected(fmt::format("生成 RSA 私钥失败: {}", openssl_error("key generation failed")));
    }
    PkeyPtr key(raw, EVP_PKEY_free);
    auto pub = to_der([&](unsigned char** p) { return i2d_PUBKEY(key.get(), p); });
    if (!pub) return tl::unexpected(fmt::format("RSA 公钥转 PEM 失败: {}", pub.error()));
    auto pub_pem = codec::pem_encode("PUBLIC KEY", *pub);
    if (!pub_pem) return tl::unexpected(fmt::format("RSA 公钥转 PEM 失败: {}", pub_pem.error().description()));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                              PKCS8_PRIV_KEY_INFO_free);
    if (!p8) return tl::unexpected(fmt::format("RSA 私钥转 PEM 失败: {}", openssl_error("PKCS#8 conversion failed")));
    auto priv = to_der([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), p); });
    if (!priv) return tl::unexpected(fmt::format("RSA 私钥转 PEM 失败: {}", priv.error()));
    auto priv_pem = codec::pem_encode("PRIVATE KEY", *priv);
    if (!priv_pem) return tl::unexpected(fmt::format("RSA 私钥转 PEM 失败: {}", priv_pem.error().description()));
    return KeyPairPem{std::move(*pub_pem), std::move(*priv_pem)};
}

tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem) {
    auto der = codec::pem_decode_expect(pem, "PUBLIC KEY");
    if (!der) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, der.error().description()});
    const unsigned char* p = der->data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
    if (!key) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, openssl_error("not a public key")});
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, "not an RSA public key"});
    }
    auto out = to_der([&](unsigned char** q) { return i2d_PUBKEY(key.get(), q); });
    if (!out) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Encode, out.error()});
    return codec::Bytes(out->begin(), out->end());
}

}  // namespace talv::cert
