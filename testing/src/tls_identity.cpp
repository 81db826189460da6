/*
 * Makes short-lived keys and certificates in memory with OpenSSL and turns them into PEM text and
 * TLS contexts. make_tls_identity creates an EC and an RSA key, has self_signed issue one
 * certificate for each, and writes the keys out through to_pem. make_server_context loads the EC
 * pair back from those strings, while make_client_context needs no identity.
 */
#include "testing/tls_identity.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

namespace talv::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Lets `write` fill a memory BIO and returns its contents. The data pointer belongs to the BIO, so
// the string is copied out before the BIO is freed.
template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string self_signed(EVP_PKEY* key, const char* name) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 counts versions from zero: 2 means v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one hour ago until one day ahead, so a slightly late clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert.get(), key, EVP_sha256());
    return to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); });
}

}  // namespace

TlsIdentity make_tls_identity() {
    Key ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Key rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
    TlsIdentity identity;
    identity.certificate_pem = self_signed(ec.get(), "127.0.0.1");
    identity.other_certificate_pem = self_signed(rsa.get(), "other");
    identity.pkcs8_pem = to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    identity.sec1_pem = to_pem(
        [&](BIO* bio) { PEM_write_bio_PrivateKey_traditional(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    // This key signed other_certificate_pem above, so it pairs with that certificate and not with
    // certificate_pem.
    identity.rsa_pkcs1_pem = to_pem(
        [&](BIO* bio) { PEM_write_bio_PrivateKey_traditional(bio, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return identity;
}

std::shared_ptr<boost::asio::ssl::context> make_server_context(const TlsIdentity& identity) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    boost::system::error_code failed;
    context->use_certificate_chain(boost::asio::buffer(identity.certificate_pem), failed);
    // The certificate goes in first, so OpenSSL can check the key against it and refuse one that
    // does not match.
    if (!failed) context->use_private_key(boost::asio::buffer(identity.pkcs8_pem), boost::asio::ssl::context::pem, failed);
    if (failed) return nullptr;
    return context;
}

std::shared_ptr<boost::asio::ssl::context> make_client_context() {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_verify_mode(boost::asio::ssl::verify_none);
    // ALPN wants a length byte before each name: 1 + 2 for h2 and 1 + 8 for http/1.1 make 12
    // bytes. The string's closing null is left out of the size.
    static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(context->native_handle(), kProtocols, sizeof kProtocols - 1);
    return context;
}

}  // namespace talv::test
