/*
 * Generates RSA key pairs, signs, verifies and re-encodes public keys through OpenSSL's EVP
 * interface. Key texts go from PEM to DER to an EVP_PKEY in the two read functions, which refuse
 * other key types before any RSA operation starts. Smart pointers release the OpenSSL objects on
 * each exit, while DER buffers that OpenSSL allocates are freed by hand. Failure texts come from
 * the thread's error queue, so they must be read before another OpenSSL call disturbs it.
 */
#include "client_crypto/rsa/rsa_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>

#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "codec/pem.hpp"
#include "codec/utf8.hpp"
#include "crypto/openssl_error.hpp"

namespace talv::crypto {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

// The most recent OpenSSL error on this thread: the step that failed, as these messages name it.
std::string last_openssl_error(std::string_view fallback) {
    return ::crypto::openssl_error(fallback, ::crypto::OpensslErrors::Newest);
}

tl::expected<PkeyPtr, std::string> read_private_key(std::string_view text) {
    auto der = codec::pem_decode_expect(codec::trim_whitespace(text), "PRIVATE KEY");
    if (!der) return tl::unexpected(der.error().description());
    // The decoder advances the pointer it is given, so it gets a copy and `der` keeps its start.
    const unsigned char* p = der->data();
    P8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())), &PKCS8_PRIV_KEY_INFO_free);
    if (!info) return tl::unexpected(last_openssl_error("not a PKCS#8 PrivateKeyInfo"));
    PkeyPtr key(EVP_PKCS82PKEY(info.get()), &EVP_PKEY_free);
    if (!key) return tl::unexpected(last_openssl_error("unreadable private key"));
    // PKCS#8 also carries other key types, such as EC, which would decode without error up to
    // here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return tl::unexpected(std::string("not an RSA key"));
    return key;
}

// The deepest cause, as the certificate request's answers have always named it.
tl::expected<PkeyPtr, std::string> read_public_key(std::string_view pem) {
    auto der = codec::pem_decode_expect(pem, "PUBLIC KEY");
    if (!der) return tl::unexpected(der.error().description());
    const unsigned char* p = der->data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), &EVP_PKEY_free);
    if (!key) return tl::unexpected(::crypto::openssl_error("not a public key", ::crypto::OpensslErrors::Oldest));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return tl::unexpected(std::string("not an RSA public key"));
    return key;
}

}  // namespace

// Only the private text is secret, so the public one is left to its own destructor.
RsaKeyTexts::~RsaKeyTexts() { codec::secure_wipe(private_pem.data(), private_pem.size()); }

tl::expected<RsaKeyTexts, std::string> rsa_generate_keypair() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // The size and prime count can be set only after the init call. `raw` receives the key from
    // the last step and is owned by `key` below.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return tl::unexpected(fmt::format("生成 RSA 私钥失败: {}", last_openssl_error("key generation failed")));
    }
    PkeyPtr key(raw, &EVP_PKEY_free);  // the default public exponent is 65537

    unsigned char* pub_der = nullptr;
    // Given a null pointer, the encoder allocates the buffer itself and leaves it to this function
    // to free.
    const int pub_len = i2d_PUBKEY(key.get(), &pub_der);
    if (pub_len <= 0) return tl::unexpected(fmt::format("RSA 公钥转 PEM 失败: {}", last_openssl_error("encoding failed")));
    auto pub_pem = codec::pem_encode("PUBLIC KEY", codec::ByteView(pub_der, static_cast<std::size_t>(pub_len)));
    // Freed before the PEM result is tested, so a failed encoding does not leak it.
    OPENSSL_free(pub_der);
    if (!pub_pem) return tl::unexpected(fmt::format("RSA 公钥转 PEM 失败: {}", pub_pem.error().description()));

    P8InfoPtr info(EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* priv_der = nullptr;
    // −1 stands for a failed conversion, so that both failures meet the one check below.
    const int priv_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &priv_der) : -1;
    if (priv_len <= 0) return tl::unexpected(fmt::format("RSA 私钥转 PEM 失败: {}", last_openssl_error("encoding failed")));
    auto priv_pem = codec::pem_encode("PRIVATE KEY", codec::ByteView(priv_der, static_cast<std::size_t>(priv_len)));
    // Overwrites the private DER before releasing it, also when the PEM encoding failed.
    OPENSSL_clear_free(priv_der, static_cast<std::size_t>(priv_len));
    if (!priv_pem) return tl::unexpected(fmt::format("RSA 私钥转 PEM 失败: {}", priv_pem.error().description()));
    // Both texts are moved, which puts the private one into the owner that wipes it.
    RsaKeyTexts out(std::move(*pub_pem), std::move(*priv_pem));
    return out;
}

tl::expected<std::string, std::string> rsa_sign_sha256(std::span<const std::uint8_t> data, std::string_view private_pem) {
    auto key = read_private_key(private_pem);
    if (!key) return tl::unexpected(fmt::format("解析 RSA 私钥 PEM 失败: {}", key.error()));
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t sig_len = 0;
    // `pctx` belongs to `md` and must not be freed. The last call, with no output buffer, only
    // asks for the signature's largest size: 256 bytes for a 2048-bit key.
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sig_len, data.data(), data.size()) != 1) {
        return tl::unexpected(fmt::format("RSA 签名失败: {}", last_openssl_error("signing failed")));
    }
    codec::Bytes sig(sig_len);
    // `sig_len` goes in as the room available and comes back as the length written, hence the
    // resize after it.
    if (EVP_DigestSign(md.get(), sig.data(), &sig_len, data.data(), data.size()) != 1) {
        return tl::unexpected(fmt::format("RSA 签名失败: {}", last_openssl_error("signing failed")));
    }
    sig.resize(sig_len);
    return codec::base64_encode(sig);
}

tl::expected<codec::Bytes, RsaSpkiError> rsa_public_key_pem_to_spki_der(std::string_view pem) {
    auto key = read_public_key(pem);
    if (!key) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Parse, std::move(key.error())});
    // With no output this only measures; the buffer is then allocated once at that size.
    const int len = i2d_PUBKEY(key->get(), nullptr);
    if (len <= 0) return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Encode, ::crypto::openssl_error("DER encoding failed")});
    codec::Bytes out(static_cast<std::size_t>(len));
    // The encoder moves `p` past what it wrote, so `out` itself is not affected.
    unsigned char* p = out.data();
    // A second length that differs from the measured one counts as an encoding failure.
    if (i2d_PUBKEY(key->get(), &p) != len) {
        return tl::unexpected(RsaSpkiError{RsaSpkiError::Step::Encode, ::crypto::openssl_error("DER encoding failed")});
    }
    return out;
}

// Errors are kept for a key or signature text that cannot be read. Once both are decoded, the
// answer is true or false, and a failed setup also answers false.
tl::expected<bool, std::string> rsa_verify_sha256(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                                  std::string_view public_pem) {
    auto key = read_public_key(codec::trim_whitespace(public_pem));
    if (!key) return tl::unexpected(fmt::format("解析 RSA 公钥 PEM 失败: {}", key.error()));
    auto sig = codec::base64_decode(signature_base64);
    if (!sig) return tl::unexpected(fmt::format("签名 base64 解码失败: {}", sig.error().description()));
    MdCtxPtr md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        ERR_clear_error();
        return false;
    }
    // EVP_DigestVerify gives 1 for a match, and 0 or a negative value otherwise; comparing with 1
    // keeps a negative error from passing as true.
    const bool ok = EVP_DigestVerify(md.get(), sig->data(), sig->size(), data.data(), data.size()) == 1;
    // A mismatch can leave entries in the queue, which a later failure's text could pick up.
    ERR_clear_error();
    return ok;
}

}  // namespace talv::crypto
