/*
 * Converts SM2 signatures and ciphertexts between the fixed-layout token structures and their DER
 * and raw forms. Numbers sit right-aligned in 64-byte big-endian fields, so a 32-byte value
 * occupies bytes 32 to 63 and the bytes before it are zero. Ciphertext conversions out of a blob
 * go through cipher_blob_to_ciphertext, and those into a blob end in build_ecc_cipher_blob, so the
 * blob layout is handled in just these two places. No state is kept between calls.
 */
#include "vekta/crypto/encoding.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vekta {
namespace {

namespace sm2 = crypto::sm2;

constexpr std::size_t kHalf = 64;          // one coordinate field, or one signature half
constexpr std::size_t kValue = 32;         // the value's bytes at the end of a field
// The header holds x at 0, y at 64 and the hash at 128; the ciphertext length follows at
// kCipherLenOffset, and the ciphertext itself starts at kCipherBlobHeaderSize.
constexpr std::size_t kHashOffset = 128;
constexpr std::size_t kHashSize = 32;

// The last 32 bytes of a 64-byte field.
std::span<const std::uint8_t, 32> value_of(const std::uint8_t* field) {
    return std::span<const std::uint8_t, 32>(field + kHalf - kValue, kValue);
}

// The magnitude right-aligned in a 64-byte field (its last 64 bytes if ever longer).
void write_right_aligned(std::uint8_t* field, const crypto::BigInt& value) {
    const auto bytes = sm2::integer_to_be_fixed(value, kHalf);
    std::memcpy(field, bytes.data(), kHalf);
}

// Works the same on any host byte order: the bytes 10 01 00 00 (hex) give 0x110, which is 272.
// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t read_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Inverse of read_le32: 272 becomes the bytes 10 01 00 00 (hex).
void write_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

UkeyError invalid(std::string text) {
    return UkeyError::invalid_parameter(std::move(text));
}

}  // namespace

UkeyError cipher_blob_too_short(std::size_t minimum, std::size_t length) {
    return invalid(fmt::format("SM2 密文长度不足 ECCCIPHERBLOB 下限 {}，实际 {}", minimum, length));
}

UkeyError cipher_len_beyond_blob(std::uint32_t cipher_len, std::size_t held) {
    return invalid(fmt::format("ECCCIPHERBLOB 的 CipherLen {} 超出所含密文长度 {}", cipher_len, held));
}

crypto::BigInt integer_from_be32(std::span<const std::uint8_t, 32> bytes) {
    return crypto::BigInt::from_bytes(bytes);
}

// Only the last 32 bytes of r and s are read. The scalars are checked when the signature is
// formed, so a refused value comes back as an error instead of DER.
UkeyResult<codec::Bytes> signature_blob_to_der(const ECCSIGNATUREBLOB& blob) {
    auto signature = sm2::signature_from_scalars(integer_from_be32(value_of(blob.r)), integer_from_be32(value_of(blob.s)));
    if (!signature) return tl::unexpected(invalid(fmt::format("签名值非法: {}", signature.error().display())));
    return sm2::signature_to_der(*signature);
}

// A plain byte copy with no failure path: r lands in bytes 0 to 31, s in 32 to 63.
std::array<std::uint8_t, 64> signature_blob_to_raw(const ECCSIGNATUREBLOB& blob) {
    std::array<std::uint8_t, 64> raw{};
    std::memcpy(raw.data(), blob.r + kHalf - kValue, kValue);
    std::memcpy(raw.data() + kValue, blob.s + kHalf - kValue, kValue);
    return raw;
}

UkeyResult<ECCSIGNATUREBLOB> signature_blob_from_der(codec::ByteView der) {
    auto signature = sm2::signature_from_der(der);
    // A negative value written as its magnitude, or a long one cut to its low bytes, would hand the token
    // another number than the record holds, and a signature that is not valid could verify.
    const auto writable = [](const crypto::BigInt& v) { return !v.is_negative() && v.magnitude_bytes().size() <= kValue; };
    // The decode result is tested first because the lambda calls read through it. All three
    // failures share one message.
    if (!signature || !writable(signature->r) || !writable(signature->s)) return tl::unexpected(invalid("DER 解码失败"));
    ECCSIGNATUREBLOB blob{};
    write_right_aligned(blob.r, signature->r);
    write_right_aligned(blob.s, signature->s);
    return blob;
}

// The length must be exactly 64. The upper half of each field stays zero from the blob's
// initialisation.
UkeyResult<ECCSIGNATUREBLOB> signature_blob_from_raw(codec::ByteView raw) {
    if (raw.size() != 2 * kValue) {
        return tl::unexpected(invalid(fmt::format("raw 签名长度需为 64 字节，实际 {}", raw.size())));
    }
    ECCSIGNATUREBLOB blob{};
    std::memcpy(blob.r + kHalf - kValue, raw.data(), kValue);
    std::memcpy(blob.s + kHalf - kValue, raw.data() + kValue, kValue);
    return blob;
}

sm2::Cipher cipher_blob_to_ciphertext(codec::ByteView blob, std::size_t limit) {
    // A buffer shorter than the header reads as zeros where it ends; callers never pass one.
    std::array<std::uint8_t, kCipherBlobHeaderSize> header{};
    std::copy_n(blob.begin(), std::min(blob.size(), header.size()), header.begin());
    sm2::Cipher cipher;
    cipher.x = integer_from_be32(value_of(header.data()));
    cipher.y = integer_from_be32(value_of(header.data() + kHalf));
    cipher.c3.assign(header.begin() + kHashOffset, header.begin() + kHashOffset + kHashSize);
    const std::size_t available = blob.size() > kCipherBlobHeaderSize ? blob.size() - kCipherBlobHeaderSize : 0;
    // Takes the smallest of the stated length, the caller's limit and the bytes present, so an
    // oversized length shortens the result and raises no error. With a stated length of 100, a
    // limit of 64 and 80 bytes present, 64 are taken.
    const std::size_t c2_length =
        std::min({static_cast<std::size_t>(read_le32(header.data() + kCipherLenOffset)), limit, available});
    // The offset is clamped too, because a span must not be cut beyond its end; a short blob gives
    // an empty c2.
    const auto c2 = blob.subspan(std::min(blob.size(), kCipherBlobHeaderSize), c2_length);
    cipher.c2.assign(c2.begin(), c2.end());
    return cipher;
}

UkeyResult<codec::Bytes> cipher_blob_to_der(codec::ByteView blob, std::size_t limit) {
    auto der = sm2::ciphertext_to_der(cipher_blob_to_ciphertext(blob, limit));
    if (!der) return tl::unexpected(invalid(fmt::format("DER 编码失败: {}", der.error().display())));
    return std::move(*der);
}

// The raw order is fixed to C1C3C2, the order cipher_blob_from_raw expects; only the point form is
// the caller's choice.
UkeyResult<codec::Bytes> cipher_blob_to_raw(codec::ByteView blob, std::size_t limit, sm2::PointForm form) {
    auto raw = sm2::ciphertext_to_raw(cipher_blob_to_ciphertext(blob, limit), sm2::CipherOrder::C1C3C2, form);
    if (!raw) return tl::unexpected(invalid(fmt::format("Raw 编码失败: {}", raw.error().display())));
    return std::move(*raw);
}

UkeyResult<CipherBlob> cipher_blob_from_der(codec::ByteView der) {
    auto cipher = sm2::ciphertext_from_der(der);
    if (!cipher) return tl::unexpected(invalid(fmt::format("DER 解码失败: {}", cipher.error().display())));
    return build_ecc_cipher_blob(*cipher);
}

UkeyResult<CipherBlob> cipher_blob_from_raw(codec::ByteView raw) {
    auto cipher = sm2::ciphertext_from_raw(raw, sm2::CipherOrder::C1C3C2);
    if (!cipher) return tl::unexpected(invalid(fmt::format("Raw 解码失败: {}", cipher.error().display())));
    return build_ecc_cipher_blob(*cipher);
}

UkeyResult<CipherBlob> build_ecc_cipher_blob(const sm2::Cipher& cipher) {
    // A shorter hash is accepted and copied to the start of its slot, with zeros after it.
    if (cipher.c3.size() > kHashSize) {
        return tl::unexpected(invalid(fmt::format("c3 长度需 <= {}，实际 {}", kHashSize, cipher.c3.size())));
    }
    if (cipher.c2.size() > std::numeric_limits<std::uint32_t>::max()) {
        return tl::unexpected(invalid(fmt::format("c2 长度超过 ULONG 范围，实际 {}", cipher.c2.size())));
    }
    // One zero byte follows c2, and the true c2 length is stored beside the bytes. For a c2 of 19
    // bytes, 20 follow the header, and reading the blob back relies on the length field to drop
    // the last one.
    CipherBlob blob{codec::Bytes(kCipherBlobHeaderSize + cipher.c2.size() + 1, 0), cipher.c2.size()};
    std::uint8_t* out = blob.bytes.data();
    write_right_aligned(out, cipher.x);
    write_right_aligned(out + kHalf, cipher.y);
    std::copy(cipher.c3.begin(), cipher.c3.end(), out + kHashOffset);
    write_le32(out + kCipherLenOffset, static_cast<std::uint32_t>(cipher.c2.size()));
    std::copy(cipher.c2.begin(), cipher.c2.end(), out + kCipherBlobHeaderSize);
    return blob;
}

}  // namespace vekta
