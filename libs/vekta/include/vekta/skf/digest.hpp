#pragma once
// Hashing on the token (DigestService). Nothing in the sidecar hashes on a token; these belong to the
// library's interface.

#include <cstdint>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// A hash handle for the algorithm, without public key or identifier; the caller closes it.
UkeyResult<HANDLE> digest_init(const DigestService& table, DEVHANDLE device, std::uint32_t algorithm);
// Up to 64 digest bytes.
UkeyResult<codec::Bytes> digest(const DigestService& table, HANDLE hash, codec::ByteView data);
UkeyResult<void> digest_update(const DigestService& table, HANDLE hash, codec::ByteView data);
UkeyResult<codec::Bytes> digest_final(const DigestService& table, HANDLE hash);

}  // namespace vekta
