#pragma once
// RSA key generation and key transport on the token (RsaOps). Signing, verification and the
// encryption entries live with the RSA operations.

#include <cstdint>
#include <string>
#include <utility>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// Generates the container's pair and returns Base64 of its public key's SubjectPublicKeyInfo DER.
UkeyResult<std::string> gen_rsa_key_pair(const RsaOps& table, HCONTAINER container, std::uint32_t bits);
// The 1164 bytes of the RSAPRIVATEKEYBLOB the token made, raw (wiped when released).
UkeyResult<codec::SecureBytes> gen_ext_rsa_key(const RsaOps& table, DEVHANDLE device, std::uint32_t bits);
UkeyResult<void> import_rsa_key_pair(const RsaOps& table, HCONTAINER container, std::uint32_t symmetric_algorithm,
                                     codec::ByteView wrapped_key, codec::ByteView encrypted_key_pair);
// Up to 256 bytes of wrapped session key and the session key's handle (the caller closes it).
UkeyResult<std::pair<codec::Bytes, HANDLE>> rsa_export_session_key(const RsaOps& table, HCONTAINER container,
                                                                   std::uint32_t algorithm,
                                                                   const RSAPUBLICKEYBLOB& public_key);
// The raw private-key operation; the output buffer is as long as the input.
UkeyResult<codec::Bytes> ext_rsa_pri_key_operation(const RsaOps& table, DEVHANDLE device,
                                                   const RSAPRIVATEKEYBLOB& private_key, codec::ByteView input);

}  // namespace vekta
