#pragma once
// Symmetric encryption and MACs with a token's session keys (SymmetricOps, MacService). Output buffers
// have a fixed capacity (no second call with a larger one): encrypt and encrypt_update data + 16,
// decrypt and decrypt_update the data's length, the final steps 16, the MAC steps 32; a longer report
// is cut to the capacity.

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

UkeyResult<void> encrypt_init(const SymmetricOps& table, HANDLE key, const BLOCKCIPHERPARAM& params);
UkeyResult<codec::Bytes> encrypt(const SymmetricOps& table, HANDLE key, codec::ByteView data);
UkeyResult<codec::Bytes> encrypt_update(const SymmetricOps& table, HANDLE key, codec::ByteView data);
UkeyResult<codec::Bytes> encrypt_final(const SymmetricOps& table, HANDLE key);
UkeyResult<void> decrypt_init(const SymmetricOps& table, HANDLE key, const BLOCKCIPHERPARAM& params);
UkeyResult<codec::SecureBytes> decrypt(const SymmetricOps& table, HANDLE key, codec::ByteView data);
UkeyResult<codec::SecureBytes> decrypt_update(const SymmetricOps& table, HANDLE key, codec::ByteView data);
UkeyResult<codec::SecureBytes> decrypt_final(const SymmetricOps& table, HANDLE key);

// The MAC handle; the caller closes it.
UkeyResult<HANDLE> mac_init(const MacService& table, HANDLE key, const BLOCKCIPHERPARAM& params);
UkeyResult<codec::Bytes> mac(const MacService& table, HANDLE mac_handle, codec::ByteView data);
UkeyResult<void> mac_update(const MacService& table, HANDLE mac_handle, codec::ByteView data);
UkeyResult<codec::Bytes> mac_final(const MacService& table, HANDLE mac_handle);

}  // namespace vekta
