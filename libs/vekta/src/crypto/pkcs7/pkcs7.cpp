/*
 * Decodes and encodes PKCS#7 signed-data and encrypted-data records, in both the international and
 * the SM2 flavour. The decode functions turn DER into plain structures and the encode functions
 * reverse that field by field. On top of them, the parse functions reduce a record to the parts a
 * caller works with, and the build functions fill the structures from loose parts and encode them.
 * Signatures and ciphertexts are only carried: nothing here signs, verifies, encrypts or decrypts.
 * Codec errors become message errors at the parse and build level, and the two SM4 helpers at the
 * end merely pair a key with an IV.
 */
#include "vekta/crypto/pkcs7.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec/x509.hpp"
#include "crypto/names.hpp"

namespace vekta {
namespace {

namespace der = codec::der;
using codec::Bytes;
using codec::Error;

// Compared as text with Oid::to_text, so each must be spelled as plain dotted numbers. This one
// serves twice: as a signer's signature algorithm in classify, and as a certificate's key
// algorithm in signer_parts.
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kSha1WithRsa = "1.2.840.113549.1.1.5";
constexpr std::string_view kSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kSm2Signature = "1.2.156.10197.1.301.1";
constexpr std::string_view kSm3WithSm2 = "1.2.156.10197.1.501";
constexpr std::string_view kSha1 = "1.3.14.3.2.26";
constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kSm3Dot1 = "1.2.156.10197.1.401.1";
constexpr std::string_view kPkcs7Data = "1.2.840.113549.1.7.1";
constexpr std::string_view kPkcs7EncryptedData = "1.2.840.113549.1.7.6";
constexpr std::string_view kSm2Data = "1.2.156.10197.6.1.4.2.1";
constexpr std::string_view kSm2EncryptedData = "1.2.156.10197.6.1.4.2.5";
// Highest kind build_signed_data accepts before it casts the number to the enum. A kind added to
// SignedDataKind is refused until this is raised.
constexpr std::uint8_t kLastKind = 5;

// Names the field in a failure and passes a success on unchanged.
template <class T>
tl::expected<T, Error> in(tl::expected<T, Error>&& result, std::string_view field) {
    return codec::with_context(std::move(result), field);
}

Bytes copy(codec::ByteView view) { return Bytes(view.begin(), view.end()); }

// The arcs are widened to 64 bits because from_arcs takes them in that type. A failed conversion
// yields a default Oid and no error, so this suits identifiers the program itself supplies, not
// parsed input.
der::Oid oid_of(const crypto::ObjectIdentifier& arcs) {
    const std::vector<std::uint64_t> wide(arcs.begin(), arcs.end());
    return der::Oid::from_arcs(wide).value_or(der::Oid{});
}

// Has the same fallback to a default Oid as the overload above.
der::Oid oid_of(std::string_view dotted) { return der::Oid::from_text(dotted).value_or(der::Oid{}); }

// The codec's debug form: ObjectIdentifier([1, 2, 840, 113549, 1, 1, 4]).
std::string debug_oid(const der::Oid& oid) {
    auto text = oid.to_text();
    // Done in two steps: 1.2.840 becomes 1,2,840, and the loop then adds a space after each comma
    // to give 1, 2, 840.
    std::replace(text.begin(), text.end(), '.', ',');
    std::string spaced;
    for (char c : text) {
        spaced += c;
        if (c == ',') spaced += ' ';
    }
    return fmt::format("ObjectIdentifier([{}])", spaced);
}

// The content is an OCTET STRING inside an explicit [0]. Without the wrapper, content stays unset,
// which is how a detached signature looks; a wrapper around an empty string gives empty bytes
// instead. Any other type inside the wrapper is an error.
tl::expected<EncapsulatedContentInfo, Error> read_encap_content_info(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    EncapsulatedContentInfo info;
    auto type = in(seq->read_oid(), "EncapsulatedContentInfo.econtent_type");
    if (!type) return tl::unexpected(std::move(type.error()));
    info.content_type = std::move(*type);
    auto wrapper = in(seq->read_optional(der::context(0)), "EncapsulatedContentInfo.econtent");
    if (!wrapper) return tl::unexpected(std::move(wrapper.error()));
    if (*wrapper) {
        auto inner = in(seq->enter_tlv(**wrapper), "EncapsulatedContentInfo.econtent");
        if (!inner) return tl::unexpected(std::move(inner.error()));
        auto octets = in(inner->read_octet_string(), "EncapsulatedContentInfo.econtent");
        if (!octets) return tl::unexpected(std::move(octets.error()));
        // The wrapper must end right after the octet string.
        if (auto end = inner->expect_end(); !end) return tl::unexpected(std::move(end.error()));
        info.content = copy(*octets);
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return info;
}

// Takes the fields in encoded order. Certificates and CRLs are optional and recognised by the tags
// [0] and [1], so with neither present the reader is already at the signer set.
tl::expected<SignedData, Error> read_signed_data(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    SignedData data;
    auto version = in(seq->read_int64(), "SignedData.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    data.version = *version;
    auto digests = in(cms::read_set_of<cms::AlgorithmIdentifier>(*seq, cms::read_algorithm_identifier),
                      "SignedData.digest_algorithms");
    if (!digests) return tl::unexpected(std::move(digests.error()));
    data.digest_algorithms = std::move(*digests);
    auto encap = in(read_encap_content_info(*seq), "SignedData.encap_content_info");
    if (!encap) return tl::unexpected(std::move(encap.error()));
    data.encap_content_info = std::move(*encap);
    auto certificates = in(cms::read_optional_any_set(*seq, der::context(0)), "SignedData.certificates");
    if (!certificates) return tl::unexpected(std::move(certificates.error()));
    data.certificates = std::move(*certificates);
    auto crls = in(cms::read_optional_any_set(*seq, der::context(1)), "SignedData.crls");
    if (!crls) return tl::unexpected(std::move(crls.error()));
    data.crls = std::move(*crls);
    auto signers = in(cms::read_set_of<cms::SignerInfo>(*seq, cms::read_signer_info), "SignedData.signer_infos");
    if (!signers) return tl::unexpected(std::move(signers.error()));
    data.signer_infos = std::move(*signers);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return data;
}

// Works with two readers at once: eci covers the encrypted content info, while seq has already
// moved past it and stands at the optional attributes. Both must be used up.
tl::expected<EncryptedData, Error> read_encrypted_data(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    EncryptedData data;
    auto version = in(seq->read_int64(), "EncryptedData.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    data.version = *version;
    auto eci = in(seq->enter_sequence(), "EncryptedData.encrypted_content_info");
    if (!eci) return tl::unexpected(std::move(eci.error()));
    auto& info = data.encrypted_content_info;
    auto type = in(eci->read_oid(), "EncryptedContentInfo.content_type");
    if (!type) return tl::unexpected(std::move(type.error()));
    info.content_type = std::move(*type);
    auto alg = in(cms::read_algorithm_identifier(*eci), "EncryptedContentInfo.content_enc_alg");
    if (!alg) return tl::unexpected(std::move(alg.error()));
    info.content_encryption_algorithm = std::move(*alg);
    // Here [0] replaces the OCTET STRING tag and does not wrap it, so the field's content is
    // already the ciphertext, with no inner value to enter.
    auto content = in(eci->read_optional(der::context(0, der::Form::Primitive)), "EncryptedContentInfo.encrypted_content");
    if (!content) return tl::unexpected(std::move(content.error()));
    if (*content) info.encrypted_content = copy((*content)->content);
    if (auto end = eci->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    auto attrs = in(seq->read_optional(der::context(1)), "EncryptedData.unprotected_attrs");
    if (!attrs) return tl::unexpected(std::move(attrs.error()));
    // Kept with its [1] tag, since the encoder writes it back raw.
    if (*attrs) data.unprotected_attrs = copy((*attrs)->encoded);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return data;
}

// Content type, then the [0] EXPLICIT content read by `read` (absent allowed when `optional`).
template <class T, class Read>
tl::expected<std::pair<der::Oid, std::optional<T>>, Error> read_wrapper(codec::ByteView input, std::string_view record,
                                                                       Read&& read) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    const std::string type_field = fmt::format("{}.content_type", record);
    const std::string content_field = fmt::format("{}.content", record);
    auto type = in(seq->read_oid(), type_field);
    if (!type) return tl::unexpected(std::move(type.error()));
    // Stays empty when [0] is absent, and that is not an error here. The callers differ on it:
    // decode_signed_data_content_info refuses such a record, decode_encrypted_data_info passes it
    // on.
    std::optional<T> content;
    auto wrapper = in(seq->read_optional(der::context(0)), content_field);
    if (!wrapper) return tl::unexpected(std::move(wrapper.error()));
    if (*wrapper) {
        auto inner = in(seq->enter_tlv(**wrapper), content_field);
        if (!inner) return tl::unexpected(std::move(inner.error()));
        // The function passed in determines how the body is read; the content type read above has
        // no influence. A caller that cares about the type has to compare it afterwards, as
        // parse_signed_data does.
        auto value = in(read(*inner), content_field);
        if (!value) return tl::unexpected(std::move(value.error()));
        // One value is all the wrapper may hold, so leftovers after it are rejected.
        if (auto end = in(inner->expect_end(), content_field); !end) return tl::unexpected(std::move(end.error()));
        content = std::move(*value);
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    if (auto end = outer.expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return std::pair{std::move(*type), std::move(content)};
}

void write_algorithm(der::Writer& w, const cms::AlgorithmIdentifier& id) { codec::x509::write_algorithm_identifier(w, id); }

// The kind a signer's algorithms name, or the text of the identifier that is not supported.
tl::expected<std::uint8_t, MessageError> classify(const cms::SignerInfo& signer) {
    const auto signature = signer.signature_algorithm.algorithm.to_text();
    const auto digest = signer.digest_algorithm.algorithm.to_text();
    // For RSA, the digest algorithm alone selects the kind. A signature named kSha1WithRsa with
    // the digest kSha256 is classified as RsaSha256.
    if (signature == kRsaEncryption || signature == kSha1WithRsa || signature == kSha256WithRsa) {
        if (digest == kSha1) return static_cast<std::uint8_t>(crypto::SignedDataKind::RsaSha1);
        if (digest == kSha256) return static_cast<std::uint8_t>(crypto::SignedDataKind::RsaSha256);
        // The signature algorithm was recognised by now, so the identifier shown is the digest's.
        return tl::unexpected(
            message_error("unsupported signature algorithm: {}", debug_oid(signer.digest_algorithm.algorithm)));
    }
    // Must come before the broader test below, which also matches kSm2Signature and would turn
    // this pair into Sm2Sm3GmScheme.
    if (signature == kSm2Signature && digest == kSm3Dot1) return static_cast<std::uint8_t>(crypto::SignedDataKind::Sm2Sm3Gm);
    // The digest plays no part in this branch: kSm3WithSm2 leads here even together with kSm3Dot1.
    if (signature == kSm2Signature || signature == kSm3WithSm2) {
        return static_cast<std::uint8_t>(crypto::SignedDataKind::Sm2Sm3GmScheme);
    }
    return tl::unexpected(
        message_error("unsupported signature algorithm: {}", debug_oid(signer.signature_algorithm.algorithm)));
}

// The certificate whose serial number is the signer's (the issuer is not compared).
tl::expected<codec::x509::Certificate, MessageError> signer_certificate(const SignedData& data,
                                                                        const cms::SignerInfo& signer) {
    if (!data.certificates) return tl::unexpected(message_error("content is empty"));
    for (const auto& choice : *data.certificates) {
        // The tag is inspected before the full decode, because the set may hold other choices that
        // are not certificates and would make the certificate decoder fail.
        const auto tlv = der::read_single(choice);
        if (!tlv) return tl::unexpected(message_error("cert decode error: {}", tlv.error().description()));
        if (tlv->tag != der::tags::Sequence) continue;  // another certificate choice: never a match
        auto certificate = codec::x509::decode_certificate_der(choice);
        // A certificate that does not decode ends the search at once, even if a later one would
        // match.
        if (!certificate) return tl::unexpected(message_error("cert decode error: {}", certificate.error().description()));
        // A signer named by key identifier has no value here, so no certificate matches and the
        // search ends in the not-found error. If two certificates carry the same serial number,
        // the first one wins.
        const auto& id = signer.sid.issuer_and_serial;
        if (id && id->serial_number == certificate->tbs_certificate.serial_number) return std::move(*certificate);
    }
    return tl::unexpected(message_error("cert data not found"));
}

// Collects what is needed to check one signer. The certificate is looked up before the algorithms
// are classified, so a signer with both problems reports the certificate. An absent content and an
// empty one both come out as empty bytes.
tl::expected<SignedDataParts, MessageError> signer_parts(const SignedData& data, const cms::SignerInfo& signer) {
    SignedDataParts parts;
    parts.content = data.encap_content_info.content.value_or(Bytes{});
    auto certificate = signer_certificate(data, signer);
    if (!certificate) return tl::unexpected(std::move(certificate.error()));
    auto kind = classify(signer);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    parts.kind = *kind;
    const auto& spki = certificate->tbs_certificate.subject_public_key_info;
    // The form of public_key follows the certificate's key algorithm, not the kind. An RSA key is
    // returned as the bare content of the key bit string, while any other key is re-encoded as a
    // complete SubjectPublicKeyInfo with its algorithm in front.
    if (spki.algorithm.algorithm.to_text() == kRsaEncryption) {
        parts.public_key = spki.subject_public_key.bytes;
    } else {
        auto encoded = codec::x509::encode_spki_der(spki);
        if (!encoded) return tl::unexpected(message_error("public key encode error: {}", encoded.error().description()));
        parts.public_key = std::move(*encoded);
    }
    parts.signature = signer.signature;
    return parts;
}

}  // namespace

// Unlike the encrypted-data decoder, this one insists on content, so callers may use the result
// without testing for it.
tl::expected<SignedDataContentInfo, Error> decode_signed_data_content_info(codec::ByteView input) {
    auto read = read_wrapper<SignedData>(input, "SignedDataContentInfo", read_signed_data);
    if (!read) return tl::unexpected(std::move(read.error()));
    if (!read->second) {
        return tl::unexpected(Error::make(codec::ErrorKind::Truncated, "missing [0] content").in("SignedDataContentInfo.content"));
    }
    return SignedDataContentInfo{std::move(read->first), std::move(*read->second)};
}

// The inverse of decode_signed_data_content_info. Each begin returns a mark that its end call
// needs, and the marks are closed from the inside out: seq, wrap, then outer.
tl::expected<Bytes, Error> encode_signed_data_content_info(const SignedDataContentInfo& info) {
    der::Writer w;
    const auto outer = w.begin_sequence();
    w.write_oid(info.content_type);
    const auto wrap = w.begin(der::context(0));
    const auto& data = info.content;
    const auto seq = w.begin_sequence();
    w.write_int64(data.version);
    const auto digests = w.begin_set();
    for (const auto& id : data.digest_algorithms) write_algorithm(w, id);
    w.end_set_of(digests);
    const auto encap = w.begin_sequence();
    w.write_oid(data.encap_content_info.content_type);
    // An unset content writes nothing, while an empty one writes a wrapper around an empty OCTET
    // STRING, so the two remain distinct after decoding.
    if (data.encap_content_info.content) {
        const auto content = w.begin(der::context(0));
        w.write_octet_string(*data.encap_content_info.content);
        w.end(content);
    }
    w.end(encap);
    const std::pair<const std::optional<std::vector<Bytes>>*, std::uint32_t> sets[] = {{&data.certificates, 0},
                                                                                       {&data.crls, 1}};
    for (const auto& [set, number] : sets) {
        // Absent and empty are different here as well: no value skips the field, an empty vector
        // writes [0] or [1] with nothing inside.
        if (!*set) continue;
        const auto mark = w.begin(der::context(number));
        // The items are complete encoded values, as read_optional_any_set stores them, and need no
        // tag of their own.
        for (const auto& item : **set) w.write_raw(item);
        w.end_set_of(mark);
    }
    const auto signers = w.begin_set();
    // In the record's order: readers try signers in encoded order.
    for (const auto& signer : data.signer_infos) cms::write_signer_info(w, signer);
    // Closed with a plain end, unlike the digest and certificate sets. parse_signed_data stops at
    // the first usable signer, so a changed order could change which signer it returns.
    w.end(signers);
    w.end(seq);
    w.end(wrap);
    w.end(outer);
    // None of the writes above reports a result; finish is where an encoding error comes out.
    return w.finish();
}

// Keeps an absent content as an unset value and leaves the decision to parse_encrypted_data.
tl::expected<EncryptedDataInfo, Error> decode_encrypted_data_info(codec::ByteView input) {
    auto read = read_wrapper<EncryptedData>(input, "EncryptedDataInfo", read_encrypted_data);
    if (!read) return tl::unexpected(std::move(read.error()));
    return EncryptedDataInfo{std::move(read->first), std::move(read->second)};
}

// Mirrors the decoder. With no content, only the content type is written, which the decoder
// accepts again.
tl::expected<Bytes, Error> encode_encrypted_data_info(const EncryptedDataInfo& info) {
    der::Writer w;
    const auto outer = w.begin_sequence();
    w.write_oid(info.content_type);
    if (info.content) {
        const auto wrap = w.begin(der::context(0));
        const auto seq = w.begin_sequence();
        w.write_int64(info.content->version);
        const auto& eci = info.content->encrypted_content_info;
        const auto inner = w.begin_sequence();
        w.write_oid(eci.content_type);
        write_algorithm(w, eci.content_encryption_algorithm);
        // Writes the ciphertext with [0] in place of the OCTET STRING tag: three bytes of content
        // are encoded as 80 03 (hex) and then the bytes.
        if (eci.encrypted_content) w.write_octet_string(*eci.encrypted_content, der::context(0, der::Form::Primitive));
        w.end(inner);
        // Already starts with its own [1] tag, so a further wrapper would nest it twice.
        if (info.content->unprotected_attrs) w.write_raw(*info.content->unprotected_attrs);
        w.end(seq);
        w.end(wrap);
    }
    w.end(outer);
    return w.finish();
}

// Returns the parts of the first signer that has a matching certificate and supported algorithms.
// With three signers of which the first lacks its certificate and the second is complete, the
// second is returned and the third is not looked at.
tl::expected<SignedDataParts, MessageError> parse_signed_data(codec::ByteView input) {
    auto info = decode_signed_data_content_info(input);
    if (!info) return tl::unexpected(message_error("pkcs7 decode error: {}", info.error().description()));
    // Both the PKCS#7 and the SM2 identifier are accepted. The comparison comes after decoding, so
    // a foreign type whose body does not fit gives a decode error instead.
    if (info->content_type != oid_of(crypto::content_type_oid(crypto::ContentType::SignedData)) &&
        info->content_type != oid_of(crypto::content_type_oid(crypto::ContentType::Sm2SignedData))) {
        return tl::unexpected(message_error("pkcs7: cannot parse data: unimplemented content type"));
    }
    const auto& data = info->content;
    if (data.signer_infos.empty()) return tl::unexpected(message_error("pkcs7: Message has no signers"));
    // Only a starting value: the signer list is known not to be empty, so the loop replaces it at
    // least once. If no signer succeeds, the last signer's error is returned.
    tl::expected<SignedDataParts, MessageError> result = tl::unexpected(message_error(""));
    for (const auto& signer : data.signer_infos) {
        result = signer_parts(data, signer);
        if (result) break;
    }
    return result;
}

// Assembles a record with one signer around a signature the caller has already made. The
// certificate is decoded just for its issuer and serial number and is then embedded byte for byte,
// so parse_signed_data can find it again by serial number.
tl::expected<Bytes, MessageError> build_signed_data(std::uint8_t kind, codec::ByteView certificate,
                                                    codec::ByteView content, codec::ByteView signature) {
    // Checked before the cast, so only the numbers 0 to 5 reach the enum and the identifier
    // lookups.
    if (kind > kLastKind) return tl::unexpected(message_error("unsupported signed data kind: {}", kind));
    const auto which = static_cast<crypto::SignedDataKind>(kind);
    // Selects the SM2 content types for both the outer record and the inner content; the two
    // always change together.
    const bool gm = which == crypto::SignedDataKind::Sm2Sm3Gm || which == crypto::SignedDataKind::Sm2Sm3GmScheme;
    auto decoded = codec::x509::decode_certificate_der(certificate);
    if (!decoded) return tl::unexpected(message_error("Certificate decode error: {}", decoded.error().description()));
    // The issuer has to be a complete encoded name because write_signer_info emits it raw, so it
    // is written out from the decoded certificate with a writer of its own.
    der::Writer issuer;
    codec::x509::write_name(issuer, decoded->tbs_certificate.issuer);
    auto issuer_der = issuer.finish();
    if (!issuer_der) return tl::unexpected(message_error("wrapper encode error: {}", issuer_der.error().description()));

    // Only the fields set below differ from the defaults. The version numbers are not assigned, so
    // the record carries whatever defaults SignerInfo and SignedData define.
    cms::SignerInfo signer;
    signer.sid.issuer_and_serial = cms::IssuerAndSerialNumber{std::move(*issuer_der), decoded->tbs_certificate.serial_number};
    signer.digest_algorithm.algorithm = oid_of(crypto::digest_algorithm_oid(which));
    signer.signature_algorithm.algorithm = oid_of(crypto::signature_algorithm_oid(which));
    signer.signature = copy(signature);

    SignedDataContentInfo info;
    info.content_type = oid_of(crypto::content_type_oid(gm ? crypto::ContentType::Sm2SignedData : crypto::ContentType::SignedData));
    auto& data = info.content;
    // Copied from the signer, which is moved away a few lines further down, so this line has to
    // stay above that move.
    data.digest_algorithms = {signer.digest_algorithm};
    data.encap_content_info.content_type = oid_of(crypto::content_type_oid(gm ? crypto::ContentType::Sm2Data : crypto::ContentType::Data));
    // Empty content produces a detached record with no [0] wrapper, not one holding an empty
    // string.
    if (!content.empty()) data.encap_content_info.content = copy(content);
    data.certificates = std::vector<Bytes>{copy(certificate)};
    data.signer_infos = {std::move(signer)};
    auto encoded = encode_signed_data_content_info(info);
    if (!encoded) return tl::unexpected(message_error("wrapper encode error: {}", encoded.error().description()));
    return std::move(*encoded);
}

// Gives back the cipher parameters, the algorithm and the ciphertext, all moved out of the local
// record. The content type is not compared, so both flavours are accepted, and a decoding failure
// is reported without its details.
tl::expected<EncryptedDataParts, MessageError> parse_encrypted_data(codec::ByteView input) {
    auto info = decode_encrypted_data_info(input);
    if (!info) return tl::unexpected(message_error("Content Info decode error"));
    if (!info->content) return tl::unexpected(message_error("content is empty"));
    auto& eci = info->content->encrypted_content_info;
    // Parameters are mandatory here although the decoder treats them as optional. They are
    // returned as a whole encoded value, tag and length included.
    if (!eci.content_encryption_algorithm.parameters) return tl::unexpected(message_error("parameters is empty"));
    if (!eci.encrypted_content) return tl::unexpected(message_error("content is empty"));
    return EncryptedDataParts{std::move(*eci.content_encryption_algorithm.parameters),
                              std::move(eci.content_encryption_algorithm.algorithm), std::move(*eci.encrypted_content)};
}

// The counterpart of parse_encrypted_data. It takes parameters in the form that function returns
// them, as one encoded value, and the ciphertext as plain bytes. The sm2 flag changes only the two
// content types, not the algorithm.
tl::expected<Bytes, MessageError> build_encrypted_data(bool sm2, const der::Oid& algorithm, codec::ByteView parameters,
                                                       codec::ByteView encrypted_content) {
    EncryptedDataInfo info;
    info.content_type = oid_of(sm2 ? kSm2EncryptedData : kPkcs7EncryptedData);
    EncryptedData data;
    data.encrypted_content_info.content_type = oid_of(sm2 ? kSm2Data : kPkcs7Data);
    data.encrypted_content_info.content_encryption_algorithm = {algorithm, copy(parameters)};
    // Set even for an empty ciphertext, so the [0] field is present in the record and
    // parse_encrypted_data does not report missing content.
    data.encrypted_content_info.encrypted_content = copy(encrypted_content);
    info.content = std::move(data);
    auto encoded = encode_encrypted_data_info(info);
    if (!encoded) return tl::unexpected(message_error("wrapper encode error: {}", encoded.error().description()));
    return std::move(*encoded);
}

// Starts with a zeroed IV and lets sm4_set_iv check and fill it, so the length rule exists once.
// On a wrong length the half-made state is dropped and only the error is returned.
tl::expected<Sm4WithIv, crypto::Sm4Error> sm4_with_iv(const crypto::Sm4Key& key, codec::ByteView iv) {
    Sm4WithIv state{key, {}};
    if (auto ok = sm4_set_iv(state, iv); !ok) return tl::unexpected(ok.error());
    return state;
}

// The IV must be exactly as long as the array in the state. The test comes before the copy, so a
// refused IV leaves the previous one in place; the key is not touched, which allows one state to
// take a new IV for another message.
tl::expected<void, crypto::Sm4Error> sm4_set_iv(Sm4WithIv& state, codec::ByteView iv) {
    if (iv.size() != state.iv.size()) return tl::unexpected(crypto::Sm4Error{crypto::Sm4Error::Kind::InvalidIvLength});
    std::copy(iv.begin(), iv.end(), state.iv.begin());
    return {};
}

}  // namespace vekta
