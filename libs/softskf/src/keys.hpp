#pragma once
// OpenSSL handles of the token's key pairs.

#include <memory>

#include <openssl/evp.h>

namespace softskf {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace softskf
