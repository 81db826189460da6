#pragma once
// Certificates made at test time: a self-signed server certificate with its key in the three PEM
// forms the listener reads, and client TLS contexts.

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace talv::test {

struct TlsIdentity {
    std::string certificate_pem;  // "CERTIFICATE"
    std::string pkcs8_pem;        // "PRIVATE KEY"
    std::string sec1_pem;         // "EC PRIVATE KEY"
    std::string rsa_pkcs1_pem;    // "RSA PRIVATE KEY" of another key (matches no certificate here)
    std::string other_certificate_pem;
};

// A P-256 identity for CN=127.0.0.1.
TlsIdentity make_tls_identity();

// A server context with the identity's certificate and PKCS#8 key; null when either is refused.
std::shared_ptr<boost::asio::ssl::context> make_server_context(const TlsIdentity& identity);

// A client context that trusts anything, offering the ALPN protocols h2 and http/1.1.
std::shared_ptr<boost::asio::ssl::context> make_client_context();

}  // namespace talv::test
