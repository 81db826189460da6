#pragma once
// The token's public-key blobs (GM/T 0016 ECCPUBLICKEYBLOB and RSAPUBLICKEYBLOB) and their standard
// forms: SubjectPublicKeyInfo DER (SM2 with id-ecPublicKey and the SM2 curve; RSA with rsaEncryption),
// or a bare PKCS#1 RSAPublicKey when reading. Every failure is InvalidParameter with its message.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "codec/bytes.hpp"
#include "crypto/bigint.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"

namespace vekta {

// A public key read from a container: the 268-byte RSA or the 132-byte ECC blob.
using PublicKeyBlob = std::variant<RSAPUBLICKEYBLOB, ECCPUBLICKEYBLOB>;

// The point is bytes 36-67 (x) and 100-131 (y); BitLen and the leading 32 bytes of each coordinate
// are ignored. "SM2 公钥点无效: {}", "SPKI DER 编码失败: {}".
UkeyResult<codec::Bytes> ecc_public_key_blob_to_spki(const ECCPUBLICKEYBLOB& blob);
// BitLen 256, x and y right-aligned. "SPKI DER 解码失败: {}".
UkeyResult<ECCPUBLICKEYBLOB> spki_to_ecc_public_key_blob(codec::ByteView der);
// "公钥 base64 解码失败", then as spki_to_ecc_public_key_blob.
UkeyResult<ECCPUBLICKEYBLOB> ecc_public_key_blob_from_base64(std::string_view text);
UkeyResult<std::string> ecc_public_key_blob_to_base64(const ECCPUBLICKEYBLOB& blob);

// BitLen a multiple of 8 in 8..2048 ("RSA BitLen 无效: {}"); n is the last BitLen/8 modulus bytes, e the
// big-endian exponent field. "RSA 公钥构造失败: {}", "SPKI DER 编码失败: {}".
UkeyResult<codec::Bytes> rsa_public_key_blob_to_der(const RSAPUBLICKEYBLOB& blob);
// SubjectPublicKeyInfo, else PKCS#1 ("RSA 公钥 DER 解码失败: {}"); "RSA 模数过长: {} 字节",
// "RSA 公开指数过长: {} 字节". AlgID 0x00010000, BitLen the modulus' length in whole bytes times 8, so
// rsa_public_key_blob_to_der reads every blob made here.
UkeyResult<RSAPUBLICKEYBLOB> der_to_rsa_public_key_blob(codec::ByteView der);
UkeyResult<RSAPUBLICKEYBLOB> rsa_public_key_blob_from_base64(std::string_view text);
// Base64 of rsa_public_key_blob_to_der.
UkeyResult<std::string> rsa_public_key_blob_to_base64(const RSAPUBLICKEYBLOB& blob);

// One coordinate as 32 big-endian bytes; "SM2 公钥坐标超长（不应发生）" when it needs more.
UkeyResult<std::array<std::uint8_t, 32>> coordinate_to_32_bytes(const crypto::BigInt& coordinate);

// Base64 of the blob's SubjectPublicKeyInfo DER; the conversion's error unchanged.
UkeyResult<std::string> public_key_blob_to_base64(const PublicKeyBlob& blob);

}  // namespace vekta
