#pragma once
// Importing an SM2 key pair into a container: a ready ENVELOPEDKEYBLOB handed to the token as it is, or
// an SM2 envelope whose session key the token decrypts with the container's signing key; the private
// key is unwrapped and checked on the host, its public key derived, and the key re-wrapped into an
// ENVELOPEDKEYBLOB under the same session key for SKF_ImportECCKeyPair. The session key, the decrypted
// content, the private scalar and its re-encryption are wiped on every path.

#include <array>
#include <cstdint>
#include <string_view>

#include "codec/bytes.hpp"
#include "crypto/sm2/key.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

inline constexpr std::size_t kEnvelopedKeyHeaderSize = 208;
inline constexpr std::size_t kMinEnvelopedKeyBlobSize = 372;

// "信封 base64 解码失败", then import_enveloped_key_blob.
UkeyResult<void> import_enveloped_key(const EccOps& table, HCONTAINER container, std::string_view blob_base64);
UkeyResult<void> import_sm2_envelope(const EccOps& table, HCONTAINER container, std::string_view envelope_base64);

// Version 1, SGD_SM4_ECB, 256 bits, the encrypted key and the point right-aligned in their 64-byte
// fields, then the cipher blob as received.
UkeyResult<codec::SecureBytes> build_enveloped_key_blob(codec::ByteView cipher_blob, codec::ByteView encrypted_private_key,
                                                        codec::ByteView x, codec::ByteView y);
// EnvelopeEccPrivateKey ::= SEQUENCE { version INTEGER (1), private_key OCTET STRING } whose octets hold
// one short-form TLV with the scalar.
UkeyResult<crypto::sm2::PrivateKey> parse_envelope_private_key(codec::ByteView content);
// The blob must hold 372 bytes and the CipherLen bytes its cipher blob claims: the token reads them
// from a bare pointer.
UkeyResult<void> import_enveloped_key_blob(PFN_SKF_ImportECCKeyPair import_ecc_key_pair, HCONTAINER container,
                                           codec::ByteView blob);

}  // namespace vekta
