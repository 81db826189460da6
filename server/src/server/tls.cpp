/*
 * Turns PEM files into a TLS server context. The two loaders read a file whole and pick out blocks
 * by label, giving the certificates as DER bytes and the key as DER with its form;
 * make_tls_context then parses both, installs the chain before the key, checks that they match and
 * registers the ALPN choice. Failures come back as text in the expected's error.
 */
#include "server/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/asio/ssl/context.hpp>
#include <codec/pem.hpp>
#include <crypto/openssl_error.hpp>

namespace talv::server::tls {
namespace {

constexpr std::string_view kHttp11 = "http/1.1";

tl::expected<std::string, std::string> read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return tl::unexpected(std::string(std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return tl::unexpected(std::string(std::strerror(errno)));
    return text;
}

// Takes its text from OpenSSL's error queue, so it must be called right after the failing call;
// the argument is the fallback wording.
std::string openssl_error() { return ::crypto::openssl_error("unknown TLS library error"); }

// Accepts "http/1.1" when the client offers it; a client offering only other protocols is refused.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    // The offer is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), the first
    // name fails at 0, `at` becomes 3, and the second fits since 3 + 1 + 8 = 12, so `out` points
    // at offset 4.
    for (unsigned int at = 0; at < offered_length;) {
        const unsigned int length = offered[at];
        // A length that runs past the end of the offer stops the scan before the name is read, and
        // the handshake is refused.
        if (at + 1 + length > offered_length) break;
        if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), length) == kHttp11) {
            *out = offered + at + 1;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

EVP_PKEY* read_key(const PrivateKey& key) {
    // The d2i functions advance the pointer they are given, so they get this local one.
    const unsigned char* der = key.der.data();
    const long length = static_cast<long>(key.der.size());
    switch (key.form) {
        case KeyForm::Pkcs1: return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, length);
        case KeyForm::Sec1: return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &der, length);
        case KeyForm::Pkcs8: {
            // PKCS#8 wraps the key with its algorithm, so it is unwrapped first; the EVP_PKEY made
            // from it is separate and outlives `info`. The caller owns the result, null on
            // failure.
            std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
                d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, length), &PKCS8_PRIV_KEY_INFO_free);
            return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

tl::expected<std::vector<codec::Bytes>, std::string> load_tls_certs(const std::string& path) {
    auto text = read_text(path);
    if (!text) return tl::unexpected(text.error());
    std::vector<codec::Bytes> chain;
    auto read = codec::pem_decode_each(*text, [&](codec::PemBlock&& block) {
        if (block.label == "CERTIFICATE") chain.emplace_back(block.bytes.begin(), block.bytes.end());
        return true;
    });
    if (!read) return tl::unexpected(read.error().description());
    return chain;
}

tl::expected<PrivateKey, std::string> load_tls_key(const std::string& path) {
    auto text = read_text(path);
    if (!text) return tl::unexpected(text.error());
    std::optional<PrivateKey> key;
    auto read = codec::pem_decode_each(*text, [&](codec::PemBlock&& block) {
        if (block.label == "RSA PRIVATE KEY") key = PrivateKey{KeyForm::Pkcs1, std::move(block.bytes)};
        else if (block.label == "PRIVATE KEY") key = PrivateKey{KeyForm::Pkcs8, std::move(block.bytes)};
        else if (block.label == "EC PRIVATE KEY") key = PrivateKey{KeyForm::Sec1, std::move(block.bytes)};
        // Returning false once a key is held ends the reading, so a later block cannot replace it.
        return !key;
    });
    // The file text holds the private key, so it is wiped before the checks below can return.
    OPENSSL_cleanse(text->data(), text->size());
    if (!read) return tl::unexpected(read.error().description());
    if (!key) return tl::unexpected(std::string("未找到有效的 TLS 私钥"));
    return std::move(*key);
}

tl::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(const std::vector<codec::Bytes>& chain,
                                                                                       const PrivateKey& key) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // Drops errors left on this thread by earlier OpenSSL work, which would otherwise be reported
    // as the cause of a failure here.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const unsigned char* der = chain[i].data();
        std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &der, static_cast<long>(chain[i].size())),
                                                                &X509_free);
        if (!certificate) return tl::unexpected(openssl_error());
        // The first certificate is the server's own and the rest are sent as its chain, so the
        // file must list the server's first. Both calls take their own reference, which lets
        // `certificate` free its one each round.
        const int used = i == 0 ? SSL_CTX_use_certificate(native, certificate.get())
                                : SSL_CTX_add1_chain_cert(native, certificate.get());
        if (used != 1) return tl::unexpected(openssl_error());
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> private_key(read_key(key), &EVP_PKEY_free);
    if (!private_key) return tl::unexpected(openssl_error());
    if (SSL_CTX_use_PrivateKey(native, private_key.get()) != 1) return tl::unexpected(openssl_error());
    // Also refuses an empty chain: there is no certificate to match the key.
    if (SSL_CTX_check_private_key(native) != 1) return tl::unexpected(openssl_error());
    // OpenSSL calls this only for clients that send ALPN; those without it connect as usual.
    SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
    return context;
}

}  // namespace talv::server::tls
