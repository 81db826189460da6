#pragma once
// The TLS side of the listener: the certificate chain and private key read from their PEM files,
// and the server configuration built from them (TLS 1.2 at least, the library's defaults, no
// client certificates, ALPN offering "http/1.1" alone).

#include <memory>
#include <string>
#include <vector>

#include <codec/bytes.hpp>
#include <tl/expected.hpp>

namespace boost::asio::ssl {
class context;
}

namespace talv::server::tls {

enum class KeyForm { Pkcs1, Pkcs8, Sec1 };

struct PrivateKey {
    KeyForm form;
    codec::SecureBytes der;
};

// Every certificate block of the file, in file order; other blocks are skipped; none is no error.
// Errors: the system's text, or the PEM reader's for a malformed block.
tl::expected<std::vector<codec::Bytes>, std::string> load_tls_certs(const std::string& path);

// The first block holding a private key (RSA PRIVATE KEY, PRIVATE KEY, EC PRIVATE KEY); later
// blocks are not read. Errors as load_tls_certs, and "未找到有效的 TLS 私钥" without a key.
tl::expected<PrivateKey, std::string> load_tls_key(const std::string& path);

// Error: the TLS library's text when it refuses the chain or the key (an empty chain included).
tl::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(const std::vector<codec::Bytes>& chain,
                                                                                       const PrivateKey& key);

}  // namespace talv::server::tls
