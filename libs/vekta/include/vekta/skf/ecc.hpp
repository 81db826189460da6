#pragma once
// SM2 on the token through a driver's ECC table (EccOps): signing and decryption with a container's
// key pair, verification and encryption against an outside public key (on the device handle), key-pair
// generation, and thin wrappers of the remaining entries. Byte strings travel as standard Base64, public
// keys as Base64 SubjectPublicKeyInfo DER; digests and Z values are computed on the host.
//
// Vocabulary (byte for byte): sign_alg "SM3_SM2" (SM3 of Z_A ‖ data) or "SM3"; sig_encoding "asn1"
// (DER Signature) or "raw" (r ‖ s); cipher_encoding "asn1" (DER Cipher), "raw" (C1 ‖ C3 ‖ C2, C1
// uncompressed) or "raw_compressed". On input "raw" and "raw_compressed" share one reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/bytes.hpp"
#include "crypto/sm3.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// SGD_SM2_1, the algorithm the key-generation operation asks for.
inline constexpr std::uint32_t kSgdSm2_1 = 0x00020100;

// The digest a token signs: SM3(data) for "SM3", SM3(Z_A ‖ data) for "SM3_SM2" with Z_A from the
// Base64 SPKI and the user ID (empty means the default ID).
UkeyResult<crypto::Sm3Digest> compute_sign_digest(std::string_view pub_key, codec::ByteView data, codec::ByteView uid,
                                                  std::string_view sign_alg);

// With is_digest the decoded data is signed as it stands and sign_alg and pub_key are not looked at.
// The encoding is checked after the token has signed.
UkeyResult<std::string> sign(const EccOps& table, HCONTAINER container, std::string_view pub_key,
                             std::string_view data, codec::ByteView uid, std::string_view sign_alg, bool is_digest,
                             std::string_view sig_encoding);
// A signature that does not verify is the token's Skf code; there is no negative result value.
UkeyResult<void> verify(const EccOps& table, DEVHANDLE device, std::string_view pub_key, std::string_view data,
                        codec::ByteView uid, std::string_view signature, std::string_view sign_alg, bool is_digest,
                        std::string_view sig_encoding);
UkeyResult<std::string> encrypt(const EccOps& table, DEVHANDLE device, std::string_view pub_key,
                                std::string_view data, std::string_view cipher_encoding);
UkeyResult<std::string> decrypt(const EccOps& table, HCONTAINER container, bool sign_flag, std::string_view data,
                                std::string_view cipher_encoding);

// The container's decryption of a cipher blob, in two calls (size, then data). The blob must hold its
// 164-byte header and the CipherLen bytes it claims: the token gets only a pointer. Absent entry:
// OperationNotSupported "当前厂商驱动不支持 ECC 解密", before anything else.
UkeyResult<codec::SecureBytes> decrypt_ecc_cipher_blob(const std::optional<EccDecryptEntry>& entry,
                                                       HCONTAINER container, bool sign_flag, codec::ByteView blob);

// Base64 SubjectPublicKeyInfo of the new pair's public key.
UkeyResult<std::string> gen_ecc_key_pair(const EccOps& table, HCONTAINER container, std::uint32_t algorithm);

// Thin wrappers, no protocol operation calls them.
UkeyResult<ECCSIGNATUREBLOB> ext_sign(const EccOps& table, DEVHANDLE device, const ECCPRIVATEKEYBLOB& private_key,
                                      codec::ByteView data);
UkeyResult<void> ext_verify(const EccOps& table, DEVHANDLE device, const ECCPUBLICKEYBLOB& public_key,
                            codec::ByteView data, const ECCSIGNATUREBLOB& signature);
// At most 256 bytes of plaintext; the blob must hold what its CipherLen claims.
UkeyResult<codec::SecureBytes> ext_decrypt(const EccOps& table, DEVHANDLE device,
                                           const ECCPRIVATEKEYBLOB& private_key, codec::ByteView cipher_blob);
// The 165-byte cipher blob of the new session key and its handle (the caller closes it).
UkeyResult<std::pair<codec::Bytes, HANDLE>> export_session_key(const EccOps& table, HCONTAINER container,
                                                               std::uint32_t algorithm,
                                                               const ECCPUBLICKEYBLOB& public_key);
// An ENVELOPEDKEYBLOB of at least 372 bytes whose embedded cipher blob holds its CipherLen bytes.
UkeyResult<void> import_key_pair(const EccOps& table, HCONTAINER container, codec::ByteView enveloped_key_blob);

}  // namespace vekta
