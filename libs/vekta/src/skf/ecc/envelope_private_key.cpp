// The private key inside a decrypted SM2 envelope: the EnvelopeEccPrivateKey record and the scalar in
// its octets, read without a branch or an index that depends on the scalar's bytes.

#include <algorithm>

#include <fmt/format.h>

#include "codec/der.hpp"
#include "codec/secret.hpp"
#include "skf/blob_fields.hpp"
#include "vekta/skf/envelope.hpp"

namespace vekta {
namespace {

namespace der = codec::der;

constexpr std::size_t kValue = 32;

using skf::fail;

// The 32 scalar bytes inside the private_key octets: a tag, a short length and that many bytes. Of 33
// bytes a leading zero is dropped, else the first 32 are kept; that byte is the scalar's own, so the
// two are blended by a mask rather than chosen by a branch.
UkeyResult<codec::SecretBytes<kValue>> scalar_of(codec::ByteView tlv) {
    if (tlv.size() < 2 || tlv[1] >= 0x80 || tlv.size() != std::size_t{tlv[1]} + 2) return fail("信封私钥 TLV 非法");
    if (tlv.size() < 2 + kValue) return fail("信封私钥内容不足 32 字节");
    const codec::ByteView content = tlv.subspan(2);
    codec::SecretBytes<kValue> scalar;
    if (content.size() == kValue + 1) {
        // all ones when the first byte is zero: 0 − 1 borrows into the bits above the byte
        const auto skip = static_cast<std::uint8_t>((unsigned{content[0]} - 1u) >> 8);
        for (std::size_t i = 0; i < kValue; ++i)
            scalar.data()[i] = static_cast<std::uint8_t>((content[i] & ~skip) | (content[i + 1] & skip));
    } else {
        std::copy_n(content.begin(), kValue, scalar.data());
    }
    return scalar;
}

tl::expected<std::pair<std::int64_t, codec::ByteView>, codec::Error> decode_private_key_record(codec::ByteView der) {
    der::Reader outer(der);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    auto version = codec::with_context(seq->read_int64(), "EnvelopeEccPrivateKey.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    auto key = codec::with_context(seq->read_octet_string(), "EnvelopeEccPrivateKey.private_key");
    if (!key) return tl::unexpected(std::move(key.error()));
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    if (auto end = outer.expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return std::pair{*version, *key};
}

}  // namespace

UkeyResult<crypto::sm2::PrivateKey> parse_envelope_private_key(codec::ByteView content) {
    auto record = decode_private_key_record(content);
    if (!record) return fail(fmt::format("信封私钥 DER 解码失败: {}", record.error().description()));
    if (record->first != 1) return fail("信封私钥 version 非 1");
    auto scalar = scalar_of(record->second);
    if (!scalar) return tl::unexpected(std::move(scalar.error()));
    auto key = crypto::sm2::private_key_from_bytes(scalar->bytes());
    if (!key) return fail(fmt::format("私钥标量非法: {}", key.error().display()));
    return std::move(*key);
}

}  // namespace vekta
