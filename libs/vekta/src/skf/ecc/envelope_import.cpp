/*
 * Brings an SM2 key pair into a container, either from a ready enveloped key blob or from an SM2
 * envelope that is repacked into one. For an envelope, the token opens the session key, the
 * content is decrypted here with SM4, and the public key is derived from the private one. The
 * private key is then encrypted again under the same session key and joined with the original
 * wrapped key. Each path ends in import_enveloped_key_blob, which checks the lengths before the
 * token reads the blob.
 */
#include "vekta/skf/envelope.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "crypto/pkcs7.hpp"
#include "crypto/sm4.hpp"
#include "skf/blob_fields.hpp"
#include "vekta/crypto/encoding.hpp"
#include "vekta/crypto/envelope.hpp"
#include "vekta/skf/ecc.hpp"

namespace vekta {
namespace {

constexpr std::uint32_t kSgdSm4Ecb = 0x00000401;
constexpr std::size_t kSessionKeySize = 16;
constexpr std::size_t kValue = 32;
constexpr std::size_t kField = 64;
// Three 32-bit fields come before the encrypted key, and its 64-byte field puts the public key at
// 12 + 64 = 76.
constexpr std::size_t kEncryptedKeyOffset = 12;
constexpr std::size_t kPublicKeyOffset = 76;

using skf::fail;
using skf::read_le32;
using skf::write_le32;

}  // namespace

UkeyResult<codec::SecureBytes> build_enveloped_key_blob(codec::ByteView cipher_blob, codec::ByteView encrypted_private_key,
                                                        codec::ByteView x, codec::ByteView y) {
    if (cipher_blob.size() < kCipherBlobHeaderSize) {
        return tl::unexpected(cipher_blob_too_short(kCipherBlobHeaderSize, cipher_blob.size()));
    }
    if (encrypted_private_key.size() != kValue || x.size() != kValue || y.size() != kValue) {
        return fail("priv_encrypt/x/y 长度须各为 32 字节");
    }
    codec::SecureBytes blob(kEnvelopedKeyHeaderSize + cipher_blob.size(), 0);
    std::uint8_t* out = blob.data();
    write_le32(out, 1);
    write_le32(out + 4, kSgdSm4Ecb);
    write_le32(out + 8, 256);
    // Each 32-byte value sits at the end of a 64-byte field whose first half stays zero. The key
    // therefore starts at 12 + 64 - 32 = 44, x at 112 and y at 176, which ends at 208.
    std::copy(encrypted_private_key.begin(), encrypted_private_key.end(), out + kEncryptedKeyOffset + kField - kValue);
    write_le32(out + kPublicKeyOffset, 256);
    std::copy(x.begin(), x.end(), out + kPublicKeyOffset + 4 + kField - kValue);
    std::copy(y.begin(), y.end(), out + kPublicKeyOffset + 4 + 2 * kField - kValue);
    std::copy(cipher_blob.begin(), cipher_blob.end(), out + kEnvelopedKeyHeaderSize);
    return blob;
}

UkeyResult<void> import_enveloped_key_blob(PFN_SKF_ImportECCKeyPair import_ecc_key_pair, HCONTAINER container,
                                           codec::ByteView blob) {
    if (blob.size() < kMinEnvelopedKeyBlobSize) {
        return fail(fmt::format("ENVELOPEDKEYBLOB 长度不足，至少 {}，实际 {}", kMinEnvelopedKeyBlobSize, blob.size()));
    }
    // The token reads the embedded cipher blob's CipherLen bytes too.
    const std::uint32_t cipher_len = read_le32(blob.data() + kEnvelopedKeyHeaderSize + kCipherLenOffset);
    // What remains after the fixed part is the room for the ciphertext. The size check above keeps
    // this subtraction from wrapping.
    const std::size_t held = blob.size() - kMinEnvelopedKeyBlobSize;
    if (held < cipher_len) return tl::unexpected(cipher_len_beyond_blob(cipher_len, held));
    codec::SecureBytes input(blob.begin(), blob.end());
    return check_skf_result(import_ecc_key_pair(container, reinterpret_cast<PENVELOPEDKEYBLOB>(input.data())));
}

UkeyResult<void> import_enveloped_key(const EccOps& table, HCONTAINER container, std::string_view blob_base64) {
    auto blob = codec::base64_decode(blob_base64);
    if (!blob) return fail("信封 base64 解码失败");
    return import_enveloped_key_blob(table.import_ecc_key_pair, container, *blob);
}

UkeyResult<void> import_sm2_envelope(const EccOps& table, HCONTAINER container, std::string_view envelope_base64) {
    auto envelope = codec::base64_decode(envelope_base64);
    if (!envelope) return fail("信封 base64 解码失败");
    auto parts = parse_sm2_envelope(*envelope);
    if (!parts) return fail(fmt::format("信封解析失败: {}", parts.error().display()));

    // The token opens the session key with the container's signing key.
    auto session_key = decrypt_ecc_cipher_blob(table.ecc_decrypt, container, true, parts->encrypted_key);
    if (!session_key) return tl::unexpected(std::move(session_key.error()));
    // An SM4 key is exactly 16 bytes, so any other length is refused before it is used as one.
    if (session_key->size() != kSessionKeySize) {
        return fail(fmt::format("SM2 解密所得密钥长度非 16 字节，实际 {}", session_key->size()));
    }
    auto sm4 = crypto::Sm4Key::create(*session_key);
    if (!sm4) return fail(fmt::format("SM4 初始化失败: {}", sm4.error().display()));

    codec::SecureBytes content(parts->encrypted_content.size(), 0);
    if (auto ok = crypto::sm4_ecb_decrypt(*sm4, content, parts->encrypted_content); !ok) {
        return fail(fmt::format("SM4 解密失败: {}", ok.error().display()));
    }
    // The check gives a copy without the padding; only its length is kept, the copy is wiped.
    auto unpadded = crypto::Pkcs7Padding(16).pkcs7_unpad_ct(content);
    if (!unpadded) return fail("SM4 解密后填充非法");
    // A 48-byte content that ends in 16 padding bytes shrinks to 32 here, so the parser below sees
    // no padding.
    content.resize(unpadded->size());
    codec::secure_wipe(unpadded->data(), unpadded->size());

    auto private_key = parse_envelope_private_key(content);
    if (!private_key) return fail(fmt::format("信封私钥解析失败: {}", private_key.error().display()));
    const codec::SecureBytes scalar = crypto::sm2::private_key_to_bytes(*private_key);
    auto public_key = crypto::sm2::derive_public_key(*private_key);
    if (!public_key) return fail(fmt::format("SM2 公钥推导失败: {}", public_key.error().display()));
    const auto point = crypto::sm2::public_key_to_uncompressed_sec1(**public_key);
    // The uncompressed point is one prefix byte, then x and y of 32 bytes each; the view skips the
    // prefix.
    const codec::ByteView xy(point.data() + 1, 2 * kValue);

    codec::SecureBytes encrypted_scalar(kValue, 0);
    // The bare 32-byte scalar is two whole SM4 blocks, so no padding is added and the result fits
    // the blob's key field.
    if (auto ok = crypto::sm4_ecb_encrypt(*sm4, encrypted_scalar, scalar); !ok) {
        return fail(fmt::format("SM4 加密失败: {}", ok.error().display()));
    }
    // The wrapped session key is reused unchanged, so the scalar has to be encrypted under that
    // same session key for the token to recover it.
    auto blob = build_enveloped_key_blob(parts->encrypted_key, encrypted_scalar, xy.first(kValue), xy.last(kValue));
    if (!blob) return tl::unexpected(std::move(blob.error()));
    return import_enveloped_key_blob(table.import_ecc_key_pair, container, *blob);
}

}  // namespace vekta
