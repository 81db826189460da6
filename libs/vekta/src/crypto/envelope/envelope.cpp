/*
 * Decodes a signed-and-enveloped record and picks out the two pieces needed to open it: the
 * encrypted key of the first recipient and the SM4-encrypted content. The decoders nest, from the
 * outer content info through the signed-and-enveloped body to the encrypted content info, each
 * consuming its own sequence completely. parse_sm2_envelope runs that whole decode first and
 * applies its own checks afterwards, so a malformed signer entry fails the call although signers
 * are not used. Nothing is decrypted or verified here.
 */
#include "vekta/crypto/envelope.hpp"

#include "vekta/crypto/encoding.hpp"

namespace vekta {
namespace {

namespace der = codec::der;
using codec::Bytes;
using codec::Error;

constexpr std::string_view kSm2SignedAndEnveloped = "1.2.156.10197.6.1.4.2.4";
constexpr std::string_view kPkcs7SignedAndEnveloped = "1.2.840.113549.1.7.4";
constexpr std::string_view kSm4 = "1.2.156.10197.1.104";
constexpr std::size_t kSm4Block = 16;

// Adds the field name to a failure and leaves a success alone, so the message built in
// parse_sm2_envelope can tell where decoding stopped.
template <class T>
tl::expected<T, Error> in(tl::expected<T, Error>&& result, std::string_view field) {
    return codec::with_context(std::move(result), field);
}

// Reads an octet string whose own tag is replaced by [number]. The result is the content without
// tag and length; an absent field gives no value, while a present field of length zero gives empty
// bytes.
tl::expected<std::optional<Bytes>, Error> read_implicit_octets(der::Reader& reader, std::uint32_t number) {
    auto tlv = reader.read_optional(der::context(number, der::Form::Primitive));
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    if (!*tlv) return std::optional<Bytes>{};
    return std::optional(Bytes((*tlv)->content.begin(), (*tlv)->content.end()));
}

tl::expected<EncryptedContentInfoExt, Error> decode_encrypted_content_info(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    EncryptedContentInfoExt info;
    auto type = in(seq->read_oid(), "EncryptedContentInfoExt.content_type");
    if (!type) return tl::unexpected(std::move(type.error()));
    info.content_type = std::move(*type);
    auto alg = in(cms::read_algorithm_identifier(*seq), "EncryptedContentInfoExt.content_encryption_algorithm");
    if (!alg) return tl::unexpected(std::move(alg.error()));
    info.content_encryption_algorithm = std::move(*alg);
    // The position in this table is the context tag number, so entry 0 is read as [0]. The
    // pointers aim into the local info and are used only before it is returned.
    const std::pair<std::optional<Bytes>*, const char*> fields[] = {
        {&info.encrypted_content, "EncryptedContentInfoExt.encrypted_content"},
        {&info.shared_info, "EncryptedContentInfoExt.shared_info"},
        {&info.shared_info2, "EncryptedContentInfoExt.shared_info2"},
    };
    // The fields are optional but must come in ascending tag order. If [2] precedes [1], the pass
    // for 1 finds nothing, the pass for 2 takes [2], and the leftover [1] fails the end check
    // below.
    for (std::uint32_t number = 0; number < 3; ++number) {
        auto octets = in(read_implicit_octets(*seq, number), fields[number].second);
        if (!octets) return tl::unexpected(std::move(octets.error()));
        *fields[number].first = std::move(*octets);
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return info;
}

}  // namespace

// Reads the fields strictly in encoded order, with the certificate and CRL sets told apart only by
// their tags [0] and [1]. Both may be absent; the other fields are required.
tl::expected<SignedAndEnvelopedData, Error> decode_signed_and_enveloped_data(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    SignedAndEnvelopedData data;
    auto version = in(seq->read_int64(), "SignedAndEnvelopedData.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    data.version = *version;
    // The set reader is handed the function that reads a single member, so recipients, digest
    // algorithms and signers share one loop and differ only in that function.
    auto recipients = in(cms::read_set_of<cms::KeyTransRecipientInfo>(*seq, cms::read_recipient_info),
                         "SignedAndEnvelopedData.recipient_infos");
    if (!recipients) return tl::unexpected(std::move(recipients.error()));
    data.recipient_infos = std::move(*recipients);
    auto digests = in(cms::read_set_of<cms::AlgorithmIdentifier>(*seq, cms::read_algorithm_identifier),
                      "SignedAndEnvelopedData.digest_algorithms");
    if (!digests) return tl::unexpected(std::move(digests.error()));
    data.digest_algorithms = std::move(*digests);
    auto content = in(decode_encrypted_content_info(*seq), "SignedAndEnvelopedData.encrypted_content_info");
    if (!content) return tl::unexpected(std::move(content.error()));
    data.encrypted_content_info = std::move(*content);
    auto certificates = in(cms::read_optional_any_set(*seq, der::context(0)), "SignedAndEnvelopedData.certificates");
    if (!certificates) return tl::unexpected(std::move(certificates.error()));
    data.certificates = std::move(*certificates);
    auto crls = in(cms::read_optional_any_set(*seq, der::context(1)), "SignedAndEnvelopedData.crls");
    if (!crls) return tl::unexpected(std::move(crls.error()));
    data.crls = std::move(*crls);
    auto signers = in(cms::read_set_of<cms::SignerInfo>(*seq, cms::read_signer_info),
                      "SignedAndEnvelopedData.signer_infos");
    if (!signers) return tl::unexpected(std::move(signers.error()));
    data.signer_infos = std::move(*signers);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return data;
}

// Expects one content info that fills the whole input. A missing [0] is not an error at this
// level: content stays unset and the caller decides.
tl::expected<EnvelopeContentInfo, Error> decode_envelope_content_info(codec::ByteView input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    EnvelopeContentInfo info;
    auto type = in(seq->read_oid(), "ContentInfo.content_type");
    if (!type) return tl::unexpected(std::move(type.error()));
    info.content_type = std::move(*type);
    auto wrapper = in(seq->read_optional(der::context(0)), "ContentInfo.content");
    if (!wrapper) return tl::unexpected(std::move(wrapper.error()));
    if (*wrapper) {
        auto inner = in(seq->enter_tlv(**wrapper), "ContentInfo.content");
        if (!inner) return tl::unexpected(std::move(inner.error()));
        // The body is decoded as signed-and-enveloped data whatever content_type says. A record of
        // another type may therefore fail here, before its type is compared.
        auto content = in(decode_signed_and_enveloped_data(*inner), "ContentInfo.content");
        if (!content) return tl::unexpected(std::move(content.error()));
        // The [0] wrapper may hold one value only; anything after it is an error.
        if (auto end = in(inner->expect_end(), "ContentInfo.content"); !end) return tl::unexpected(std::move(end.error()));
        info.content = std::move(*content);
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    // Rejects bytes after the outer sequence, so input with trailing padding does not decode.
    if (auto end = outer.expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return info;
}

// The order of the checks decides which error is reported: decoding, content type, missing
// content, recipients, key length, cipher, and last the content length. The parts are moved out of
// the local record, so no large buffer is copied.
tl::expected<Sm2EnvelopeParts, MessageError> parse_sm2_envelope(codec::ByteView der) {
    auto info = decode_envelope_content_info(der);
    if (!info) return tl::unexpected(envelope_decode_error(info.error().description()));
    const auto type = info->content_type.to_text();
    // Either of two identifiers is accepted for the same body layout.
    if (type != kSm2SignedAndEnveloped && type != kPkcs7SignedAndEnveloped) {
        return tl::unexpected(message_error("SM2 信封内容类型不支持: {}", type));
    }
    if (!info->content) return tl::unexpected(message_error("SM2 信封缺少 content 内容"));
    auto& content = *info->content;
    // Only the first recipient counts; the rest of the record is not examined.
    if (content.recipient_infos.empty()) return tl::unexpected(message_error("SM2 信封缺少 RecipientInfo"));
    Sm2EnvelopeParts parts;
    parts.encrypted_key = std::move(content.recipient_infos.front().encrypted_key);
    // This length check belongs before any use of the key as a cipher blob:
    // cipher_blob_to_ciphertext reads the part of the header that is not there as zeros and
    // reports no error. Only the lower bound is tested here; the length stated inside the header
    // is not compared.
    if (parts.encrypted_key.size() < kCipherBlobHeaderSize) {
        return tl::unexpected(message_error("SM2 密文长度不足 ECCCIPHERBLOB 下限 {}，实际 {}", kCipherBlobHeaderSize,
                                            parts.encrypted_key.size()));
    }
    auto& encrypted = content.encrypted_content_info;
    const auto algorithm = encrypted.content_encryption_algorithm.algorithm.to_text();
    if (algorithm != kSm4) return tl::unexpected(message_error("SM2 信封内容加密算法非 SM4: {}", algorithm));
    if (!encrypted.encrypted_content) return tl::unexpected(message_error("SM2 信封缺少加密内容"));
    parts.encrypted_content = std::move(*encrypted.encrypted_content);
    // Whole 16-byte blocks are required: 32 passes, and 20 fails with a remainder of 4. Zero needs
    // its own test because 0 % 16 is also 0.
    const std::size_t length = parts.encrypted_content.size();
    if (length == 0 || length % kSm4Block != 0) {
        return tl::unexpected(message_error("SM2 信封加密内容长度非法: {}", length));
    }
    return parts;
}

}  // namespace vekta
