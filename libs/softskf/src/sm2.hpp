#pragma once
// The token's SM2 work on OpenSSL's SM2 group: keys, signatures over e taken as the integer of the given
// bytes whatever their length, and encryption through EVP with its DER converted to and from the blob.

#include <array>
#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "keys.hpp"
#include "vekta/skf_abi.h"

namespace softskf {

// An SM2 key pair from its private scalar (32 big-endian bytes, 1 ≤ d ≤ n − 2), or null.
PkeyPtr sm2_key_from_scalar(codec::ByteView scalar);
PkeyPtr sm2_generate_key();
// The blob of the key's public point (BitLen 256, coordinates right-aligned in their 64 bytes).
std::optional<ECCPUBLICKEYBLOB> sm2_public_blob(EVP_PKEY* key);
// x ‖ y of a blob's point (the low 32 bytes of each field), when the point is on the curve.
std::optional<std::array<std::uint8_t, 64>> sm2_blob_point(const ECCPUBLICKEYBLOB& blob);

// Signs e. Fails with SAR_FAIL only when OpenSSL does.
ULONG sm2_sign(EVP_PKEY* key, codec::ByteView e, ECCSIGNATUREBLOB& signature);
// SAR_INVALIDPARAMERR for a point off the curve, SAR_FAIL for a signature that does not verify.
ULONG sm2_verify(const ECCPUBLICKEYBLOB& key, codec::ByteView e, const ECCSIGNATUREBLOB& signature);
// Writes the 164-byte header and C2 (plain.size() bytes) to `cipher`. SAR_INVALIDPARAMERR for a bad point.
ULONG sm2_encrypt(const ECCPUBLICKEYBLOB& key, codec::ByteView plain, ECCCIPHERBLOB* cipher);
// Decrypts the blob's x, y, C3 and its CipherLen bytes of C2. SAR_INDATAERR when it does not decrypt.
tl::expected<codec::SecureBytes, ULONG> sm2_decrypt(EVP_PKEY* key, const ECCCIPHERBLOB* cipher);

// SM4-ECB without padding (whole blocks); empty on a failure.
std::optional<codec::SecureBytes> sm4_ecb_decrypt(codec::ByteView key, codec::ByteView data);

}  // namespace softskf
