#pragma once
// The token's SM2 signature and ciphertext blobs (GM/T 0016 ECCSIGNATUREBLOB and ECCCIPHERBLOB) and
// their standard forms: the DER `Signature` and `Cipher` records and the raw r ‖ s and C1 ‖ C3 ‖ C2
// strings. The records come from the cryptography library; only the blob layout lives here. Every
// failure is InvalidParameter with the conversion's message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/bytes.hpp"
#include "crypto/bigint.hpp"
#include "crypto/sm2/pke.hpp"
#include "crypto/sm2/signature.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"

namespace vekta {

// The cipher blob's header: x, y, HASH and CipherLen; C2 follows it. No blob shorter than this reaches
// a token.
inline constexpr std::size_t kCipherBlobHeaderSize = 164;
inline constexpr std::size_t kCipherLenOffset = 160;

// "SM2 密文长度不足 ECCCIPHERBLOB 下限 {minimum}，实际 {length}": the text for a cipher blob shorter than
// its header.
UkeyError cipher_blob_too_short(std::size_t minimum, std::size_t length);
// "ECCCIPHERBLOB 的 CipherLen {cipher_len} 超出所含密文长度 {held}": the text for a cipher blob (alone or
// inside an ENVELOPEDKEYBLOB) that holds fewer C2 bytes after its header than its CipherLen claims.
UkeyError cipher_len_beyond_blob(std::uint32_t cipher_len, std::size_t held);

// The 32 bytes as one unsigned big-endian number.
crypto::BigInt integer_from_be32(std::span<const std::uint8_t, 32> bytes);

// The DER Signature of r (bytes 32-63) and s (bytes 96-127); "签名值非法: {}" unless both lie in [1, n − 1].
UkeyResult<codec::Bytes> signature_blob_to_der(const ECCSIGNATUREBLOB& blob);
// r ‖ s, 64 bytes.
std::array<std::uint8_t, 64> signature_blob_to_raw(const ECCSIGNATUREBLOB& blob);
// A DER Signature as a blob, r and s right-aligned in their halves. Out-of-range values are left for the
// token to reject, but a negative value or one longer than 32 bytes cannot be written without changing
// it, so both are refused as "DER 解码失败" like any undecodable record.
UkeyResult<ECCSIGNATUREBLOB> signature_blob_from_der(codec::ByteView der);
// Exactly 64 bytes r ‖ s, else "raw 签名长度需为 64 字节，实际 {}".
UkeyResult<ECCSIGNATUREBLOB> signature_blob_from_raw(codec::ByteView raw);

// The record in a cipher blob: x, y, all 32 HASH bytes, and the first min(CipherLen, limit) bytes of C2
// (never more than the buffer holds after the header).
crypto::sm2::Cipher cipher_blob_to_ciphertext(codec::ByteView blob, std::size_t limit);
// "DER 编码失败: {}".
UkeyResult<codec::Bytes> cipher_blob_to_der(codec::ByteView blob, std::size_t limit);
// C1 ‖ C3 ‖ C2 with C1 uncompressed (65 bytes) or compressed (33 bytes); "Raw 编码失败: {}".
UkeyResult<codec::Bytes> cipher_blob_to_raw(codec::ByteView blob, std::size_t limit, crypto::sm2::PointForm form);

// A blob as written here: 165 + c2_length bytes, the last one zero.
struct CipherBlob {
    codec::Bytes bytes;
    std::size_t c2_length = 0;
};

// From a DER Cipher whose C1 is a curve point; "DER 解码失败: {}", or the failures of build_ecc_cipher_blob.
UkeyResult<CipherBlob> cipher_blob_from_der(codec::ByteView der);
// From C1 ‖ C3 ‖ C2, C1 in either form (the first byte tells); "Raw 解码失败: {}", or those of the build.
UkeyResult<CipherBlob> cipher_blob_from_raw(codec::ByteView raw);
// "c3 长度需 <= 32，实际 {}" (checked first), "c2 长度超过 ULONG 范围，实际 {}".
UkeyResult<CipherBlob> build_ecc_cipher_blob(const crypto::sm2::Cipher& cipher);

}  // namespace vekta
