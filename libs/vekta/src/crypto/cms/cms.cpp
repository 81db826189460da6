/*
 * Reads and writes the pieces that CMS-style records share: algorithm identifiers, signer and
 * recipient entries, and optional sets of arbitrary values. The readers move a caller's DER reader
 * through the fields in encoded order and return owned copies, so the input buffer may go away
 * afterwards. The first failure ends the read and travels up as the error, gaining field names on
 * the way. Values that are not interpreted here keep their full encoding, which lets
 * write_signer_info put them back byte for byte.
 */
#include "vekta/crypto/cms.hpp"

namespace vekta::cms {
namespace {

namespace der = codec::der;
using codec::Bytes;
using codec::Error;

// Success passes through unchanged; a failure gets the field name added, so nested calls describe
// the path to the value that broke.
template <class T>
tl::expected<T, Error> in(tl::expected<T, Error>&& result, std::string_view field) {
    return codec::with_context(std::move(result), field);
}

Bytes copy(codec::ByteView view) { return Bytes(view.begin(), view.end()); }

}  // namespace

// Parameters stay unset when the sequence ends after the OID; otherwise they hold the whole
// encoded value, tag and length included. An explicit NULL is thus kept as the bytes 05 00 and
// stays distinct from absent parameters.
tl::expected<AlgorithmIdentifier, Error> read_algorithm_identifier(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    AlgorithmIdentifier id;
    auto oid = in(seq->read_oid(), "AlgorithmIdentifier.algorithm");
    if (!oid) return tl::unexpected(std::move(oid.error()));
    id.algorithm = std::move(*oid);
    if (!seq->at_end()) {
        auto any = in(seq->read_tlv(), "AlgorithmIdentifier.parameters");
        if (!any) return tl::unexpected(std::move(any.error()));
        id.parameters = copy(any->encoded);
    }
    // At most one parameters value is accepted: a second one is still unread at this point and
    // makes the call fail.
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return id;
}

// Tries the [0] key identifier first. When the next tag is a different one, the optional read
// consumes nothing and the issuer and serial sequence is read from the same place, so one
// alternative is filled and the other stays unset.
tl::expected<Identifier, Error> read_identifier(der::Reader& reader) {
    Identifier id;
    auto ski = reader.read_optional(der::context(0, der::Form::Primitive));
    if (!ski) return tl::unexpected(std::move(ski.error()));
    if (*ski) {
        // Only the content bytes are kept; write_signer_info puts the [0] tag back.
        id.subject_key_identifier = copy((*ski)->content);
        return id;
    }
    auto seq = in(reader.enter_sequence(), "IssuerAndSerialNumber");
    if (!seq) return tl::unexpected(std::move(seq.error()));
    // Kept as a full encoding, because the writer emits the issuer raw.
    auto issuer = in(seq->expect(der::tags::Sequence), "IssuerAndSerialNumber.issuer");
    if (!issuer) return tl::unexpected(std::move(issuer.error()));
    auto serial = in(seq->read_integer(), "IssuerAndSerialNumber.serial_number");
    if (!serial) return tl::unexpected(std::move(serial.error()));
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    id.issuer_and_serial = IssuerAndSerialNumber{copy(issuer->encoded), copy(*serial)};
    return id;
}

// The reads follow the encoded order and cannot be swapped. The optional attributes are recognised
// by tag alone: [0] before the signature algorithm, [1] after the signature.
tl::expected<SignerInfo, Error> read_signer_info(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    SignerInfo info;
    auto version = in(seq->read_int64(), "SignerInfo.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    info.version = *version;
    auto sid = in(read_identifier(*seq), "SignerInfo.sid");
    if (!sid) return tl::unexpected(std::move(sid.error()));
    info.sid = std::move(*sid);
    auto digest = in(read_algorithm_identifier(*seq), "SignerInfo.digest_alg");
    if (!digest) return tl::unexpected(std::move(digest.error()));
    info.digest_algorithm = std::move(*digest);
    auto signed_attrs = in(seq->read_optional(der::context(0)), "SignerInfo.signed_attrs");
    if (!signed_attrs) return tl::unexpected(std::move(signed_attrs.error()));
    // These bytes still begin with the [0] tag, not a SET tag, which is the form write_raw needs
    // later.
    if (*signed_attrs) info.signed_attrs = copy((*signed_attrs)->encoded);
    auto signature_alg = in(read_algorithm_identifier(*seq), "SignerInfo.signature_algorithm");
    if (!signature_alg) return tl::unexpected(std::move(signature_alg.error()));
    info.signature_algorithm = std::move(*signature_alg);
    auto signature = in(seq->read_octet_string(), "SignerInfo.signature");
    if (!signature) return tl::unexpected(std::move(signature.error()));
    info.signature = copy(*signature);
    auto unsigned_attrs = in(seq->read_optional(der::context(1)), "SignerInfo.unsigned_attrs");
    if (!unsigned_attrs) return tl::unexpected(std::move(unsigned_attrs.error()));
    if (*unsigned_attrs) info.unsigned_attrs = copy((*unsigned_attrs)->encoded);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return info;
}

tl::expected<KeyTransRecipientInfo, Error> read_recipient_info(der::Reader& reader) {
    auto seq = reader.enter_sequence();
    if (!seq) return tl::unexpected(std::move(seq.error()));
    KeyTransRecipientInfo info;
    auto version = in(seq->read_int64(), "KeyTransRecipientInfo.version");
    if (!version) return tl::unexpected(std::move(version.error()));
    info.version = *version;
    auto rid = in(read_identifier(*seq), "KeyTransRecipientInfo.rid");
    if (!rid) return tl::unexpected(std::move(rid.error()));
    info.rid = std::move(*rid);
    auto alg = in(read_algorithm_identifier(*seq), "KeyTransRecipientInfo.key_enc_alg");
    if (!alg) return tl::unexpected(std::move(alg.error()));
    info.key_encryption_algorithm = std::move(*alg);
    auto key = in(seq->read_octet_string(), "KeyTransRecipientInfo.enc_key");
    if (!key) return tl::unexpected(std::move(key.error()));
    info.encrypted_key = copy(*key);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(std::move(end.error()));
    return info;
}

// Has three outcomes: an error, no value when the tag is absent, and a vector when it is present,
// possibly with no items. Callers that re-encode rely on the difference between absent and empty.
tl::expected<std::optional<std::vector<Bytes>>, Error> read_optional_any_set(der::Reader& reader, der::Tag tag) {
    auto set = reader.read_optional(tag);
    if (!set) return tl::unexpected(std::move(set.error()));
    if (!*set) return std::optional<std::vector<Bytes>>{};
    auto members = reader.enter_tlv(**set);
    if (!members) return tl::unexpected(std::move(members.error()));
    std::vector<Bytes> items;
    while (!members->at_end()) {
        auto item = members->read_tlv();
        if (!item) return tl::unexpected(std::move(item.error()));
        items.push_back(copy(item->encoded));
    }
    return std::optional(std::move(items));
}

// Mirrors read_signer_info field by field. Every begin needs its matching end, innermost first.
void write_signer_info(der::Writer& writer, const SignerInfo& info) {
    const auto seq = writer.begin_sequence();
    writer.write_int64(info.version);
    // Issuer and serial win if both forms are set; without them the key identifier is written,
    // even when it is empty.
    if (info.sid.issuer_and_serial) {
        const auto ias = writer.begin_sequence();
        writer.write_raw(info.sid.issuer_and_serial->issuer);
        writer.write_integer(info.sid.issuer_and_serial->serial_number);
        writer.end(ias);
    } else {
        writer.write_octet_string(info.sid.subject_key_identifier, der::context(0, der::Form::Primitive));
    }
    codec::x509::write_algorithm_identifier(writer, info.digest_algorithm);
    if (info.signed_attrs) writer.write_raw(*info.signed_attrs);
    codec::x509::write_algorithm_identifier(writer, info.signature_algorithm);
    writer.write_octet_string(info.signature);
    if (info.unsigned_attrs) writer.write_raw(*info.unsigned_attrs);
    writer.end(seq);
}

}  // namespace vekta::cms
