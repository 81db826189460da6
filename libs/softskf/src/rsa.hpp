#pragma once
// The token's RSA work through EVP and BIGNUM: key pairs, their blobs, PKCS#1 v1.5 signatures over the
// given bytes, the raw public-key operation and decryption with type-2 unpadding.

#include <optional>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "keys.hpp"
#include "ossl.hpp"
#include "vekta/skf_abi.h"

namespace softskf {

// e = 65537; bits 1024 or 2048 (the caller checks).
PkeyPtr rsa_generate_key(ULONG bits);
// AlgID SGD_RSA, BitLen, n and e right-aligned.
std::optional<RSAPUBLICKEYBLOB> rsa_public_blob(EVP_PKEY* key);
// The modulus length in bytes.
std::size_t rsa_size(EVP_PKEY* key);

struct RsaPublicKey {
    BnPtr n;
    BnPtr e;
    std::size_t size = 0;  // bytes of n
};
// n from the last (BitLen + 7) / 8 modulus bytes, e from the exponent. SAR_INVALIDPARAMERR for a
// BitLen of 0 or over 2048, an even n or n = 1, or e of 0 or 1.
tl::expected<RsaPublicKey, ULONG> rsa_public_key(const RSAPUBLICKEYBLOB& blob);

// PKCS#1 v1.5 type-1 padding of `data` signed raw. SAR_INDATALENERR when data is over size − 11 bytes.
tl::expected<codec::Bytes, ULONG> rsa_sign(EVP_PKEY* key, codec::ByteView data);
// SAR_FAIL unless `signature` is a type-1 signature of exactly `data`.
ULONG rsa_verify(const RsaPublicKey& key, codec::ByteView data, codec::ByteView signature);
// m^e mod n as size bytes; SAR_INDATAERR when m ≥ n.
tl::expected<codec::Bytes, ULONG> rsa_public_operation(const RsaPublicKey& key, codec::ByteView m);
// The raw private-key operation, then type-2 unpadding (SAR_DECRYPTPADERR). SAR_INDATALENERR unless
// the input is size bytes; SAR_INDATAERR when it is not below n.
tl::expected<codec::SecureBytes, ULONG> rsa_decrypt(EVP_PKEY* key, codec::ByteView cipher);

}  // namespace softskf
