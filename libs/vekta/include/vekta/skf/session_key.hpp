#pragma once
// Session keys, key agreement and handle release (SessionKeyManager, EccAgreement, HandleManager).
// Every handle returned is the caller's to close with close_handle.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// The fewest key bytes set_symm_key accepts: the key length of the SM1, SSF33 and SM4 identifiers.
inline constexpr std::size_t kMinSymmKeyLength = 16;

// Up to 256 bytes of the container's public key blob (signing key when `sign_flag`).
UkeyResult<codec::Bytes> export_public_key(const SessionKeyManager& table, HCONTAINER container, bool sign_flag);
UkeyResult<HANDLE> import_session_key(const SessionKeyManager& table, HCONTAINER container, std::uint32_t algorithm,
                                      codec::ByteView wrapped_key);
// The vendor reads as many bytes as the algorithm's key has; fewer than kMinSymmKeyLength are refused
// with InvalidParameter "会话密钥长度不足 16 字节，实际 {}" without a call.
UkeyResult<HANDLE> set_symm_key(const SessionKeyManager& table, DEVHANDLE device, codec::ByteView key,
                                std::uint32_t algorithm);

// The temporary public key blob as the vendor left it, and the agreement handle.
UkeyResult<std::pair<ECCPUBLICKEYBLOB, HANDLE>> generate_agreement_data_with_ecc(const EccAgreement& table,
                                                                                 HCONTAINER container,
                                                                                 std::uint32_t algorithm,
                                                                                 codec::ByteView id);
// The key handle; the vendor writes the own temporary public key into `own_temp_public_key`.
UkeyResult<HANDLE> generate_agreement_data_and_key_with_ecc(const EccAgreement& table, HCONTAINER container,
                                                            std::uint32_t algorithm,
                                                            const ECCPUBLICKEYBLOB& sponsor_public_key,
                                                            const ECCPUBLICKEYBLOB& sponsor_temp_public_key,
                                                            ECCPUBLICKEYBLOB& own_temp_public_key, codec::ByteView id,
                                                            codec::ByteView sponsor_id);
UkeyResult<HANDLE> generate_key_with_ecc(const EccAgreement& table, HANDLE agreement,
                                         const ECCPUBLICKEYBLOB& responder_public_key,
                                         const ECCPUBLICKEYBLOB& responder_temp_public_key,
                                         codec::ByteView responder_id);

// Releases a key, MAC, hash or agreement handle.
UkeyResult<void> close_handle(const HandleManager& table, HANDLE handle);

}  // namespace vekta
