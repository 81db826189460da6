/*
 * Signs, verifies, encrypts and decrypts with RSA through the driver's table, exchanging data with
 * the caller as base64 text. Signing and verifying share sha256_digest_info, so the hash is
 * computed here and the driver gets only the DigestInfo. In each operation inputs are decoded and
 * checked before the driver is called, and the first failure is returned.
 */
#include "vekta/skf/rsa.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "codec/base64.hpp"
#include "skf/blob_fields.hpp"
#include "skf/conventions.hpp"
#include "vekta/crypto/public_key_blob.hpp"

namespace vekta {
namespace {

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING (32 bytes) }.
constexpr std::array<std::uint8_t, 19> kSha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// Holds a signature for a modulus of up to 2048 bits, as 2048 / 8 = 256.
constexpr std::size_t kSignatureCapacity = 256;
constexpr std::size_t kEncryptSlack = 512;

using skf::decode_base64;
using skf::fail;

}  // namespace

// The 19 prefix bytes are followed by the 32-byte hash, 51 in all, so kSha256DigestInfoSize has to
// cover both. The prefix encodes these lengths itself: 0x31 is 49, the bytes after the first two,
// and 0x20 is the hash's 32.
std::array<std::uint8_t, kSha256DigestInfoSize> sha256_digest_info(codec::ByteView data) {
    std::array<std::uint8_t, kSha256DigestInfoSize> info{};
    std::copy(kSha256Prefix.begin(), kSha256Prefix.end(), info.begin());
    SHA256(data.data(), data.size(), info.data() + kSha256Prefix.size());
    return info;
}

UkeyResult<std::string> sign(const RsaOps& table, HCONTAINER container, std::string_view data) {
    auto bytes = decode_base64(data, "data base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto info = sha256_digest_info(*bytes);
    auto signature = skf::read_fixed(kSignatureCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.rsa_sign_data(container, info.data(), static_cast<ULONG>(info.size()), buffer, length);
    });
    if (!signature) return tl::unexpected(std::move(signature.error()));
    return codec::base64_encode(*signature);
}

UkeyResult<void> verify(const RsaOps& table, DEVHANDLE device, std::string_view pub_key, std::string_view data,
                        std::string_view signature) {
    auto key = rsa_public_key_blob_from_base64(pub_key);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto signature_bytes = decode_base64(signature, "signature base64 解码失败");
    if (!signature_bytes) return tl::unexpected(std::move(signature_bytes.error()));
    auto bytes = decode_base64(data, "data base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto info = sha256_digest_info(*bytes);
    return check_skf_result(table.rsa_verify(device, &*key, info.data(), static_cast<ULONG>(info.size()),
                                             signature_bytes->data(), static_cast<ULONG>(signature_bytes->size())));
}

UkeyResult<std::string> encrypt(const RsaOps& table, DEVHANDLE device, std::string_view pub_key,
                                std::string_view data) {
    auto key = rsa_public_key_blob_from_base64(pub_key);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto bytes = decode_base64(data, "data base64 解码失败");
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // Compared by subtracting from the limit, since adding the slack to a huge size could wrap.
    // Past this check both the input length and the output capacity fit in ULONG.
    if (bytes->size() > std::numeric_limits<ULONG>::max() - kEncryptSlack) return fail("data 过长");
    auto output = skf::read_fixed(bytes->size() + kEncryptSlack, [&](BYTE* buffer, ULONG* length) {
        return table.ext_rsa_pub_key_operation(device, &*key, bytes->data(), static_cast<ULONG>(bytes->size()),
                                               buffer, length);
    });
    if (!output) return tl::unexpected(std::move(output.error()));
    return codec::base64_encode(*output);
}

UkeyResult<std::string> decrypt(const RsaOps& table, HCONTAINER container, bool sign_flag, std::string_view data,
                                std::string_view pub_key) {
    // The entry is empty when the vendor has none or its export was not found; the second test
    // covers an entry that holds a null pointer.
    if (!table.rsa_decrypt || *table.rsa_decrypt == nullptr) {
        return tl::unexpected(UkeyError::operation_not_supported("当前厂商驱动不支持 RSA 解密"));
    }
    auto ciphertext = decode_base64(data, "data base64 解码失败");
    if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
    auto key = rsa_public_key_blob_from_base64(pub_key);
    if (!key) return tl::unexpected(std::move(key.error()));
    // Rounds bits up to whole bytes: 2048 gives 256 and 1025 gives 129.
    const std::size_t modulus_bytes = (static_cast<std::size_t>(key->BitLen) + 7) / 8;
    // The zero test matters for a blob with BitLen 0, which an empty ciphertext would otherwise
    // match.
    if (modulus_bytes == 0 || ciphertext->size() != modulus_bytes) {
        return fail(fmt::format("密文长度须等于 RSA 模长字节数（{} 字节），实际: {} 字节", modulus_bytes,
                                ciphertext->size()));
    }
    codec::SecureBytes plaintext(modulus_bytes, 0);
    // Goes in as the buffer's capacity and comes back as the plaintext length.
    ULONG length = static_cast<ULONG>(modulus_bytes);
    const auto code = (*table.rsa_decrypt)(container, sign_flag ? 1 : 0, ciphertext->data(),
                                           static_cast<ULONG>(modulus_bytes), plaintext.data(), &length);
    if (auto ok = check_skf_result(code); !ok) return tl::unexpected(std::move(ok.error()));
    // The clamp keeps a reported length above the capacity from growing the buffer with zero bytes
    // that were never decrypted.
    plaintext.resize(std::min<std::size_t>(length, modulus_bytes));
    return codec::base64_encode(plaintext);
}

}  // namespace vekta
