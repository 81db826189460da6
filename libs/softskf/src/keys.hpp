#pragma once
// OpenSSL handles of the token's key pairs.

#include <memory>
#include <span>

#include <openssl/evp.h>

namespace softskf {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An SM2 key pair from its private scalar (32 big-endian bytes, 1 ≤ d ≤ n − 2), or null.
PkeyPtr sm2_key_from_scalar(std::span<const unsigned char> scalar);

}  // namespace softskf
