/*
 * Runs SM2 signing, verification, encryption, decryption and key transfer through the ECC entries
 * of an SKF table. The text-based functions decode base64 input, convert between the caller's raw
 * or ASN.1 encoding and the SKF blobs, call the token and encode the answer. The ext_ functions
 * take blobs directly and work on a device handle with a key the caller supplies. Signing and
 * verifying share one digest step, so both sides must give the same key, uid and algorithm. Cipher
 * blobs meant for decryption are checked for length before the token sees them.
 */
#include "vekta/skf/ecc.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "skf/blob_fields.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/za.hpp"
#include "vekta/crypto/encoding.hpp"
#include "vekta/crypto/public_key_blob.hpp"
#include "vekta/skf/envelope.hpp"

namespace vekta {
namespace {

namespace sm2 = crypto::sm2;

constexpr std::size_t kSignatureHalf = 64;
constexpr std::size_t kValue = 32;
// The encryption output: the 164-byte header, C2 (as long as the plaintext) and 64 bytes of slack.
constexpr std::size_t kEncryptSlack = 64;
// ext_decrypt makes a single call with this capacity and has no size query, unlike
// decrypt_ecc_cipher_blob.
constexpr std::size_t kExtDecryptCapacity = 256;
constexpr std::size_t kSessionKeyBlobSize = sizeof(ECCCIPHERBLOB);

using skf::decode_base64;
using skf::fail;
using skf::read_le32;

// A cipher blob must hold its header and the CipherLen bytes it claims before a token reads it.
UkeyResult<void> check_cipher_blob(codec::ByteView blob) {
    if (blob.size() < kCipherBlobHeaderSize) return tl::unexpected(cipher_blob_too_short(kCipherBlobHeaderSize, blob.size()));
    const std::uint32_t cipher_len = read_le32(blob.data() + kCipherLenOffset);
    // The header check above must come first, or this subtraction would wrap around. A blob of 180
    // bytes holds 16 after its 164-byte header, so a CipherLen of 16 passes and 17 is refused.
    const std::size_t held = blob.size() - kCipherBlobHeaderSize;
    if (held < cipher_len) return tl::unexpected(cipher_len_beyond_blob(cipher_len, held));
    return {};
}

UkeyResult<std::string> encode_signature_output(const ECCSIGNATUREBLOB& blob, std::string_view sig_encoding) {
    if (sig_encoding == "raw") return codec::base64_encode(signature_blob_to_raw(blob));
    if (sig_encoding == "asn1") {
        auto der = signature_blob_to_der(blob);
        if (!der) return tl::unexpected(std::move(der.error()));
        return codec::base64_encode(*der);
    }
    return fail("sig_encoding 必须为 asn1 或 raw");
}

// The base64 is decoded before the encoding name is looked at, so if both are bad the base64 error
// is the one reported.
UkeyResult<ECCSIGNATUREBLOB> decode_signature_input(std::string_view signature, std::string_view sig_encoding) {
    auto bytes = decode_base64(signature, "签名 base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    if (sig_encoding == "raw") return signature_blob_from_raw(*bytes);
    if (sig_encoding == "asn1") return signature_blob_from_der(*bytes);
    return fail("sig_encoding 必须为 asn1 或 raw");
}

// The ciphertext length is passed on its own because the blob may be longer than its content:
// encrypt hands over its whole output buffer, slack included.
UkeyResult<std::string> encode_ecc_cipher_output(codec::ByteView blob, std::size_t c2_length,
                                                 std::string_view cipher_encoding) {
    // Starts as the error for an unknown encoding name and is replaced by the branch that matches.
    UkeyResult<codec::Bytes> encoded = fail("cipher_encoding 必须为 asn1 / raw / raw_compressed");
    if (cipher_encoding == "raw") {
        encoded = cipher_blob_to_raw(blob, c2_length, sm2::PointForm::Uncompressed);
    } else if (cipher_encoding == "raw_compressed") {
        encoded = cipher_blob_to_raw(blob, c2_length, sm2::PointForm::Compressed);
    } else if (cipher_encoding == "asn1") {
        encoded = cipher_blob_to_der(blob, c2_length);
    }
    if (!encoded) return tl::unexpected(std::move(encoded.error()));
    return codec::base64_encode(*encoded);
}

UkeyResult<CipherBlob> decode_ecc_cipher_input(std::string_view data, std::string_view cipher_encoding) {
    auto bytes = decode_base64(data, "密文 base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // Both raw names go to the same reader, so on input the choice between them makes no
    // difference.
    if (cipher_encoding == "raw" || cipher_encoding == "raw_compressed") return cipher_blob_from_raw(*bytes);
    if (cipher_encoding == "asn1") return cipher_blob_from_der(*bytes);
    return fail("cipher_encoding 必须为 asn1 / raw / raw_compressed");
}

// The digest to sign or verify: the data itself when the caller hashed it.
UkeyResult<codec::Bytes> message_digest(std::string_view pub_key, const codec::Bytes& data, codec::ByteView uid,
                                        std::string_view sign_alg, bool is_digest) {
    // In this case pub_key, uid and sign_alg are not looked at, and the bytes go to the token as
    // given.
    if (is_digest) return data;
    auto digest = compute_sign_digest(pub_key, data, uid, sign_alg);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    return codec::Bytes(digest->begin(), digest->end());
}

}  // namespace

UkeyResult<crypto::Sm3Digest> compute_sign_digest(std::string_view pub_key, codec::ByteView data, codec::ByteView uid,
                                                  std::string_view sign_alg) {
    // Plain SM3 covers the data alone, so the public key and uid are not read and a malformed key
    // goes unnoticed.
    if (sign_alg == "SM3") return crypto::sm3_digest(data);
    if (sign_alg != "SM3_SM2") return fail(fmt::format("sign_alg 必须为 SM3_SM2 或 SM3，实际: {}", sign_alg));
    auto spki = decode_base64(pub_key, "pub_key base64 解码失败");
    if (!spki) return tl::unexpected(std::move(spki.error()));
    auto key = sm2::public_key_from_spki_der(*spki);
    if (!key) return fail(fmt::format("公钥 SPKI 解析失败: {}", key.error().display()));
    // An empty uid is passed as no uid at all, which leaves the choice of identity to compute_za.
    auto za = sm2::compute_za(*key, uid.empty() ? std::nullopt : std::optional(uid));
    if (!za) return fail(fmt::format("ZA 计算失败: {}", za.error().display()));
    // The SM2 digest is SM3 over ZA followed by the data, in that order. ZA is 32 bytes, so 100
    // bytes of data make 132 hashed bytes. ZA depends on the key and the uid, so a change in
    // either gives another digest.
    crypto::Sm3Hasher hasher;
    hasher.update(*za);
    hasher.update(data);
    return hasher.finalize();
}

// The token signs with the key in the container, while pub_key only feeds the digest. For SM3_SM2
// it must be the public half of that same key, or the signature will not verify; nothing here
// compares the two.
UkeyResult<std::string> sign(const EccOps& table, HCONTAINER container, std::string_view pub_key,
                             std::string_view data, codec::ByteView uid, std::string_view sign_alg, bool is_digest,
                             std::string_view sig_encoding) {
    auto bytes = decode_base64(data, "data base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto digest = message_digest(pub_key, *bytes, uid, sign_alg, is_digest);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    ECCSIGNATUREBLOB blob{};
    const auto code =
        table.ecc_sign_data(container, digest->data(), static_cast<ULONG>(digest->size()), &blob);
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    return encode_signature_output(blob, sig_encoding);
}

// Success carries no value, and a signature the token rejects arrives as an error built from its
// return code, just like any other failing code. The key, the signature and the data are decoded
// in that order, so the first bad one is reported. The key comes from the caller, so a device
// handle is enough and no container is needed.
UkeyResult<void> verify(const EccOps& table, DEVHANDLE device, std::string_view pub_key, std::string_view data,
                        codec::ByteView uid, std::string_view signature, std::string_view sign_alg, bool is_digest,
                        std::string_view sig_encoding) {
    auto key_blob = ecc_public_key_blob_from_base64(pub_key);
    if (!key_blob) return tl::unexpected(std::move(key_blob.error()));
    auto signature_blob = decode_signature_input(signature, sig_encoding);
    if (!signature_blob) return tl::unexpected(std::move(signature_blob.error()));
    auto bytes = decode_base64(data, "data base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto digest = message_digest(pub_key, *bytes, uid, sign_alg, is_digest);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    return check_skf_result(
        table.ecc_verify(device, &*key_blob, digest->data(), static_cast<ULONG>(digest->size()), &*signature_blob));
}

UkeyResult<std::string> encrypt(const EccOps& table, DEVHANDLE device, std::string_view pub_key,
                                std::string_view data, std::string_view cipher_encoding) {
    auto key_blob = ecc_public_key_blob_from_base64(pub_key);
    if (!key_blob) return tl::unexpected(std::move(key_blob.error()));
    auto plaintext = decode_base64(data, "data base64 解码失败");
    if (!plaintext) return tl::unexpected(std::move(plaintext.error()));
    // Keeps the plaintext length within ULONG for the cast below and the buffer size from
    // overflowing. With a 32-bit ULONG the longest accepted plaintext is 4294967295 - 164 - 64 =
    // 4294967067 bytes.
    if (plaintext->size() > std::numeric_limits<ULONG>::max() - kCipherBlobHeaderSize - kEncryptSlack) {
        return fail("data 过长");
    }
    // A 16-byte plaintext gets 164 + 16 + 64 = 244 bytes, which leaves room for a CipherLen of up
    // to 80 in the check below.
    codec::Bytes output(kCipherBlobHeaderSize + plaintext->size() + kEncryptSlack, 0);
    const auto code = table.ext_ecc_encrypt(device, &*key_blob, plaintext->data(),
                                            static_cast<ULONG>(plaintext->size()),
                                            reinterpret_cast<PECCCIPHERBLOB>(output.data()));
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    // A CipherLen of 0, or one the buffer cannot hold, is not a ciphertext the token wrote here.
    const std::size_t c2_length = read_le32(output.data() + kCipherLenOffset);
    if (c2_length == 0 || c2_length > output.size() - kCipherBlobHeaderSize) return fail("加密输出缓冲区异常");
    return encode_ecc_cipher_output(output, c2_length, cipher_encoding);
}

UkeyResult<std::string> decrypt(const EccOps& table, HCONTAINER container, bool sign_flag, std::string_view data,
                                std::string_view cipher_encoding) {
    auto blob = decode_ecc_cipher_input(data, cipher_encoding);
    if (!blob) return tl::unexpected(std::move(blob.error()));
    auto plaintext = decrypt_ecc_cipher_blob(table.ecc_decrypt, container, sign_flag, blob->bytes);
    if (!plaintext) return tl::unexpected(std::move(plaintext.error()));
    return codec::base64_encode(*plaintext);
}

// Takes the single table entry instead of the whole table, and is shared by decrypt and the
// envelope import. The first call passes no output buffer and asks for the size; the second fills
// a buffer of that size, which is wiped when released.
UkeyResult<codec::SecureBytes> decrypt_ecc_cipher_blob(const std::optional<EccDecryptEntry>& entry,
                                                       HCONTAINER container, bool sign_flag, codec::ByteView blob) {
    // The entry is optional: a missing one and one with a null function both end as an unsupported
    // operation, not as a call through null.
    if (!entry || entry->function == nullptr) {
        return tl::unexpected(UkeyError::operation_not_supported("当前厂商驱动不支持 ECC 解密"));
    }
    if (auto ok = check_cipher_blob(blob); !ok) return tl::unexpected(std::move(ok.error()));
    // The vendor takes a mutable pointer; it gets a copy.
    codec::Bytes input(blob.begin(), blob.end());
    auto* cipher = reinterpret_cast<PECCCIPHERBLOB>(input.data());
    const BYTE flag = sign_flag ? 1 : 0;
    ULONG size = 0;
    if (auto ok = check_skf_result(entry->function(container, flag, cipher, nullptr, &size)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // No plaintext means an empty result, and the second call is not made.
    if (size == 0) return codec::SecureBytes{};
    codec::SecureBytes plaintext(size, 0);
    ULONG length = size;
    if (auto ok = check_skf_result(entry->function(container, flag, cipher, plaintext.data(), &length)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // Keeps what the second call reports, never more than was allocated: a size of 32 followed by
    // a length of 16 leaves 16 bytes.
    plaintext.resize(std::min<std::size_t>(length, size));
    return plaintext;
}

// Only the public half comes back, as base64; the algorithm number is passed to the token
// unchanged.
UkeyResult<std::string> gen_ecc_key_pair(const EccOps& table, HCONTAINER container, std::uint32_t algorithm) {
    ECCPUBLICKEYBLOB blob{};
    if (auto ok = check_skf_result(table.gen_ecc_key_pair(container, algorithm, &blob)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return ecc_public_key_blob_to_base64(blob);
}

UkeyResult<ECCSIGNATUREBLOB> ext_sign(const EccOps& table, DEVHANDLE device, const ECCPRIVATEKEYBLOB& private_key,
                                      codec::ByteView data) {
    // The entry takes mutable pointers, so it works on copies and the caller's key and data stay
    // unchanged.
    ECCPRIVATEKEYBLOB key = private_key;
    codec::Bytes input(data.begin(), data.end());
    ECCSIGNATUREBLOB blob{};
    const auto code = table.ext_ecc_sign(device, &key, input.data(), static_cast<ULONG>(input.size()), &blob);
    // The copy of the private key is wiped before the code is checked, so the early return on
    // failure leaves no copy behind either.
    codec::secure_wipe(&key, sizeof key);
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    return blob;
}

UkeyResult<void> ext_verify(const EccOps& table, DEVHANDLE device, const ECCPUBLICKEYBLOB& public_key,
                            codec::ByteView data, const ECCSIGNATUREBLOB& signature) {
    // Copies again stand in for the const inputs; they hold only public values, so no wipe
    // follows.
    ECCPUBLICKEYBLOB key = public_key;
    ECCSIGNATUREBLOB blob = signature;
    codec::Bytes input(data.begin(), data.end());
    return check_skf_result(table.ext_ecc_verify(device, &key, input.data(), static_cast<ULONG>(input.size()), &blob));
}

UkeyResult<codec::SecureBytes> ext_decrypt(const EccOps& table, DEVHANDLE device,
                                           const ECCPRIVATEKEYBLOB& private_key, codec::ByteView cipher_blob) {
    // This runs before the private key is copied, so a refused blob leaves nothing to wipe.
    if (auto ok = check_cipher_blob(cipher_blob); !ok) return tl::unexpected(std::move(ok.error()));
    ECCPRIVATEKEYBLOB key = private_key;
    codec::Bytes input(cipher_blob.begin(), cipher_blob.end());
    codec::SecureBytes plaintext(kExtDecryptCapacity, 0);
    ULONG length = kExtDecryptCapacity;
    const auto code = table.ext_ecc_decrypt(device, &key, reinterpret_cast<PECCCIPHERBLOB>(input.data()),
                                            plaintext.data(), &length);
    codec::secure_wipe(&key, sizeof key);
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    // The reported length is capped at the 256 bytes allocated, so resize can only shorten the
    // buffer.
    plaintext.resize(std::min<std::size_t>(length, kExtDecryptCapacity));
    return plaintext;
}

UkeyResult<std::pair<codec::Bytes, HANDLE>> export_session_key(const EccOps& table, HCONTAINER container,
                                                               std::uint32_t algorithm,
                                                               const ECCPUBLICKEYBLOB& public_key) {
    ECCPUBLICKEYBLOB key = public_key;
    codec::Bytes blob(kSessionKeyBlobSize, 0);
    HANDLE session_key = nullptr;
    const auto code = table.ecc_export_session_key(container, algorithm, &key,
                                                   reinterpret_cast<PECCCIPHERBLOB>(blob.data()), &session_key);
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    // The handle goes to the caller together with the wrapped key, and nothing here closes it.
    return std::pair{std::move(blob), session_key};
}

// Shares the length checks of import_enveloped_key_blob with the base64 and envelope imports.
UkeyResult<void> import_key_pair(const EccOps& table, HCONTAINER container, codec::ByteView enveloped_key_blob) {
    return import_enveloped_key_blob(table.import_ecc_key_pair, container, enveloped_key_blob);
}

}  // namespace vekta
