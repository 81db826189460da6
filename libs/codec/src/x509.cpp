/*
 * Decodes DER certificates, public keys and directory strings into structures that own their
 * bytes, and writes keys, algorithm identifiers and names back as DER. Reading is by recursive
 * descent: a function enters one element of the reader it is given, consumes the fields in the
 * order they are encoded and returns the first error, to which callers add the field it belongs
 * to. Readers advance as they are read, so the order of the calls is the order of the format. The
 * contents of the version and extensions fields are read leniently, the other fields strictly.
 */
#include "codec/x509.hpp"

#include <string>

namespace codec::x509 {
namespace {

using der::Reader;
using der::Tag;

template <class T>
using Result = tl::expected<T, Error>;

// The reader hands out views; copying lets a decoded structure outlive the input buffer.
Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// A CHOICE none of whose alternatives matches: the error names the type.
Error no_alternative(std::string_view type, const Reader& r) {
    // Peeking does not advance the reader, so the offset in the error is that of the element that
    // did not match.
    auto tag = r.peek_tag();
    return Error::make(ErrorKind::UnexpectedTag,
                       std::string(type) + ": no alternative matches " + (tag ? tag->name() : std::string{"end of input"}),
                       r.offset());
}

// The tag is a parameter so that implicitly tagged fields can share this code: read_unique_id
// passes [1] or [2] in place of the universal tag.
Result<BitString> read_bit_string(Reader& r, Tag tag = der::tags::BitString) {
    auto bits = r.read_bit_string(tag);
    if (!bits) return tl::unexpected(bits.error());
    return BitString{copy(bits->bytes), bits->unused_bits};
}

Result<AlgorithmIdentifier> read_algorithm_identifier(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    AlgorithmIdentifier id;
    auto oid = with_context(r->read_oid(), "AlgorithmIdentifier.algorithm");
    if (!oid) return tl::unexpected(oid.error());
    id.algorithm = std::move(*oid);
    // Parameters are optional and their type depends on the algorithm, so the whole element is
    // kept with its tag and length. An explicit NULL, 05 00, thus stays distinct from absent
    // parameters.
    if (!r->at_end()) {
        auto any = with_context(r->read_tlv(), "AlgorithmIdentifier.parameters");
        if (!any) return tl::unexpected(any.error());
        id.parameters = copy(any->encoded);
    }
    // A further element after the parameters is an error, not something to skip.
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return id;
}

Result<SubjectPublicKeyInfo> read_spki(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    SubjectPublicKeyInfo spki;
    // The nested call reads from this sequence's own reader and leaves it at the key that follows.
    auto alg = with_context(read_algorithm_identifier(*r), "SubjectPublicKeyInfo.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    spki.algorithm = std::move(*alg);
    auto key = with_context(read_bit_string(*r), "SubjectPublicKeyInfo.subject_public_key");
    if (!key) return tl::unexpected(key.error());
    spki.subject_public_key = std::move(*key);
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return spki;
}

Result<AttributeTypeAndValue> read_atv(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    AttributeTypeAndValue atv;
    auto type = with_context(r->read_oid(), "AttributeTypeAndValue.type");
    if (!type) return tl::unexpected(type.error());
    atv.type = std::move(*type);
    auto value = with_context(r->read_tlv(), "AttributeTypeAndValue.value");
    if (!value) return tl::unexpected(value.error());
    // Kept encoded with its tag, because the type of the value depends on the attribute.
    // decode_directory_string can take these bytes later, and write_name emits them unchanged.
    atv.value = copy(value->encoded);
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return atv;
}

Result<Name> read_name(Reader& outer) {
    // Name is a CHOICE with a single alternative, so a wrong tag is reported as an unmatched
    // choice and not as a failed sequence.
    if (!outer.next_is(der::tags::Sequence)) return tl::unexpected(no_alternative("Name", outer));
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    Name name;
    // RDNs and their attributes are kept in the order they were encoded. An empty sequence gives a
    // name without RDNs, which is a success.
    while (!seq->at_end()) {
        auto set = seq->enter_set();
        if (!set) return tl::unexpected(set.error());
        RelativeDistinguishedName rdn;
        while (!set->at_end()) {
            auto atv = read_atv(*set);
            if (!atv) return tl::unexpected(atv.error());
            rdn.push_back(std::move(*atv));
        }
        name.rdns.push_back(std::move(rdn));
    }
    return name;
}

Result<der::Time> read_time(Reader& r) {
    // Time may be encoded in either of two types. Both end up as der::Time, and other tags or the
    // end of input get the choice error.
    if (!r.next_is(der::tags::UtcTime) && !r.next_is(der::tags::GeneralizedTime)) {
        return tl::unexpected(no_alternative("Time", r));
    }
    return r.read_time();
}

Result<Validity> read_validity(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    auto nb = with_context(read_time(*r), "Validity.not_before");
    if (!nb) return tl::unexpected(nb.error());
    auto na = with_context(read_time(*r), "Validity.not_after");
    if (!na) return tl::unexpected(na.error());
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    // Nothing here compares the two times with each other or with the clock; that is up to the
    // caller.
    return Validity{*nb, *na};
}

Result<Extension> read_extension(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    Extension ext;
    auto id = with_context(r->read_oid(), "Extension.extn_id");
    if (!id) return tl::unexpected(id.error());
    ext.extn_id = std::move(*id);
    // The flag has a default and may be left out, in which case ext.critical keeps the value the
    // type starts with.
    if (r->next_is(der::tags::Boolean)) {
        auto critical = with_context(r->read_boolean(), "Extension.critical");
        if (!critical) return tl::unexpected(critical.error());
        ext.critical = *critical;
    }
    auto value = with_context(r->read_octet_string(), "Extension.extn_value");
    if (!value) return tl::unexpected(value.error());
    // Only the bytes inside the octet string are kept. Their structure depends on extn_id and is
    // not decoded here.
    ext.extn_value = copy(*value);
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return ext;
}

// Compares class and number but not the form, so a primitive element matches too and the callers
// test constructed() themselves. An unreadable tag or the end of input gives false.
bool is_context(const Reader& r, std::uint32_t number) {
    auto tag = r.peek_tag();
    return tag && tag->tag_class == der::TagClass::ContextSpecific && tag->number == number;
}

// The explicit [0] version: anything unreadable in it counts as version 1 (value 0).
Result<std::int64_t> read_version(Reader& r) {
    if (!is_context(r, 0)) return 0;
    // Consumes the whole element before looking inside, so the outer reader stands at the serial
    // number even when the version falls back to 0. A failure here is passed on, as the next field
    // could not be located.
    auto tlv = r.read_tlv();
    if (!tlv) return tl::unexpected(tlv.error());
    if (!tlv->tag.constructed()) return 0;
    auto inner = r.enter_tlv(*tlv);
    // Exceeding the nesting limit is the one failure inside the element that is not turned into
    // version 1.
    if (!inner) return inner.error().kind == ErrorKind::TooDeep ? Result<std::int64_t>(tl::unexpected(inner.error())) : 0;
    auto value = inner->read_int64();
    // The content must be exactly one integer: 02 01 02 gives 2, meaning version 3, while the same
    // bytes followed by another element give 0.
    if (!value || !inner->at_end()) return 0;
    return *value;
}

// The explicit [3] extensions: a list that does not decode is passed over; only the depth budget fails.
Result<std::vector<Extension>> read_extensions(Reader& r) {
    // With another tag next, nothing is consumed, and the closing expect_end in read_tbs reports
    // whatever is left.
    if (!is_context(r, 3)) return std::vector<Extension>{};
    auto tlv = r.read_tlv();
    if (!tlv) return tl::unexpected(tlv.error());
    if (!tlv->tag.constructed()) return std::vector<Extension>{};
    auto inner = r.enter_tlv(*tlv);
    if (!inner) {
        if (inner.error().kind == ErrorKind::TooDeep) return tl::unexpected(inner.error());
        return std::vector<Extension>{};
    }
    auto list = inner->enter_sequence();
    if (!list) {
        if (list.error().kind == ErrorKind::TooDeep) return tl::unexpected(list.error());
        return std::vector<Extension>{};
    }
    std::vector<Extension> extensions;
    while (!list->at_end()) {
        auto ext = read_extension(*list);
        if (!ext) {
            if (ext.error().kind == ErrorKind::TooDeep) return tl::unexpected(ext.error());
            // One undecodable extension drops those already read, so the result is either the
            // complete list or an empty one.
            return std::vector<Extension>{};
        }
        extensions.push_back(std::move(*ext));
    }
    // The list must be the only element inside [3].
    if (!inner->at_end()) return std::vector<Extension>{};
    return extensions;
}

Result<std::optional<BitString>> read_unique_id(Reader& r, std::uint32_t number) {
    // An implicitly tagged BIT STRING keeps the primitive form. A constructed element with this
    // number is left unread and then refused by the closing expect_end in read_tbs.
    if (!r.next_is(der::context(number, der::Form::Primitive))) return std::optional<BitString>{};
    auto bits = read_bit_string(r, der::context(number, der::Form::Primitive));
    if (!bits) return tl::unexpected(bits.error());
    return std::optional<BitString>{std::move(*bits)};
}

Result<TbsCertificate> read_tbs(Reader& outer) {
    auto r = outer.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    TbsCertificate tbs;
    auto version = read_version(*r);
    if (!version) return tl::unexpected(version.error());
    tbs.version = *version;

    auto serial = with_context(r->read_integer(), "TbsCertificate.serial_number");
    if (!serial) return tl::unexpected(serial.error());
    // Stored as bytes and not as an integer, because serial numbers may be longer than 64 bits.
    tbs.serial_number = copy(*serial);

    auto signature = with_context(read_algorithm_identifier(*r), "TbsCertificate.signature");
    if (!signature) return tl::unexpected(signature.error());
    tbs.signature = std::move(*signature);

    auto issuer = with_context(read_name(*r), "TbsCertificate.issuer");
    if (!issuer) return tl::unexpected(issuer.error());
    tbs.issuer = std::move(*issuer);

    auto validity = with_context(read_validity(*r), "TbsCertificate.validity");
    if (!validity) return tl::unexpected(validity.error());
    tbs.validity = *validity;

    auto subject = with_context(read_name(*r), "TbsCertificate.subject");
    if (!subject) return tl::unexpected(subject.error());
    tbs.subject = std::move(*subject);

    auto spki = with_context(read_spki(*r), "TbsCertificate.subject_public_key_info");
    if (!spki) return tl::unexpected(spki.error());
    tbs.subject_public_key_info = std::move(*spki);

    // The remaining three fields are optional and told apart by tag, and each reader leaves the
    // input untouched when its tag is not next. That also fixes their order: a [1] placed after a
    // [2] stays unread and fails at the end.
    auto issuer_uid = with_context(read_unique_id(*r, 1), "TbsCertificate.issuer_unique_id");
    if (!issuer_uid) return tl::unexpected(issuer_uid.error());
    tbs.issuer_unique_id = std::move(*issuer_uid);
    auto subject_uid = with_context(read_unique_id(*r, 2), "TbsCertificate.subject_unique_id");
    if (!subject_uid) return tl::unexpected(subject_uid.error());
    tbs.subject_unique_id = std::move(*subject_uid);

    auto extensions = with_context(read_extensions(*r), "TbsCertificate.extensions");
    if (!extensions) return tl::unexpected(extensions.error());
    tbs.extensions = std::move(*extensions);

    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return tbs;
}

void write_spki(der::Writer& w, const SubjectPublicKeyInfo& spki) {
    auto seq = w.begin_sequence();
    // The algorithm must be written before the key, mirroring read_spki, and its own sequence is
    // closed before this one.
    write_algorithm_identifier(w, spki.algorithm);
    w.write_bit_string(spki.subject_public_key.bytes, spki.subject_public_key.unused_bits);
    w.end(seq);
}

}  // namespace

std::string DirectoryString::to_text() const {
    // `content` holds the characters without a tag, so the tag is rebuilt from `kind` to tell the
    // converter how to read them.
    Tag tag = der::tags::Utf8String;
    switch (kind) {
        case DirectoryStringKind::Teletex: tag = der::tags::T61String; break;
        case DirectoryStringKind::Printable: tag = der::tags::PrintableString; break;
        case DirectoryStringKind::Universal: tag = der::tags::UniversalString; break;
        case DirectoryStringKind::Utf8: tag = der::tags::Utf8String; break;
        case DirectoryStringKind::Bmp: tag = der::tags::BmpString; break;
    }
    return der::string_to_utf8_lossy(tag, content);
}

tl::expected<Certificate, Error> decode_certificate_der(ByteView input) {
    Reader top(input, der::ReaderOptions{der::kDefaultMaxDepth});
    auto r = top.enter_sequence();
    if (!r) return tl::unexpected(r.error());
    Certificate cert;
    // Contexts nest: a fault in the issuer is labelled TbsCertificate.issuer and then
    // Certificate.tbs_certificate.
    auto tbs = with_context(read_tbs(*r), "Certificate.tbs_certificate");
    if (!tbs) return tl::unexpected(tbs.error());
    cert.tbs_certificate = std::move(*tbs);
    auto alg = with_context(read_algorithm_identifier(*r), "Certificate.signature_algorithm");
    if (!alg) return tl::unexpected(alg.error());
    // Kept apart from the algorithm inside tbs_certificate; comparing the two, like checking the
    // signature, is left to the caller.
    cert.signature_algorithm = std::move(*alg);
    auto sig = with_context(read_bit_string(*r), "Certificate.signature_value");
    if (!sig) return tl::unexpected(sig.error());
    cert.signature_value = std::move(*sig);
    if (auto end = r->expect_end(); !end) return tl::unexpected(end.error());
    return cert;
}

tl::expected<SubjectPublicKeyInfo, Error> decode_spki_der(ByteView der) {
    Reader top(der);
    return read_spki(top);
}

void write_algorithm_identifier(der::Writer& w, const AlgorithmIdentifier& id) {
    auto seq = w.begin_sequence();
    w.write_oid(id.algorithm);
    // The parameters already form a complete element, so they go out raw; writing them as a value
    // would add a second tag and length.
    if (id.parameters) w.write_raw(*id.parameters);
    w.end(seq);
}

void write_name(der::Writer& w, const Name& name) {
    auto seq = w.begin_sequence();
    for (const auto& rdn : name.rdns) {
        auto set = w.begin_set();
        for (const auto& atv : rdn) {
            auto pair = w.begin_sequence();
            w.write_oid(atv.type);
            w.write_raw(atv.value);
            w.end(pair);
        }
        // DER wants the members of a SET OF sorted by their encoding, which is why this is closed
        // by end_set_of and not by end. The RDNs around it keep their sequence order.
        w.end_set_of(set);
    }
    w.end(seq);
}

tl::expected<Bytes, Error> encode_spki_der(const SubjectPublicKeyInfo& spki) {
    der::Writer w;
    write_spki(w, spki);
    return w.finish();
}

// `value` is a complete element with tag and length, as stored in AttributeTypeAndValue, not bare
// characters.
tl::expected<DirectoryString, Error> decode_directory_string(ByteView value) {
    Reader r(value, der::ReaderOptions{der::kDefaultMaxDepth});
    struct Alt {
        Tag tag;
        DirectoryStringKind kind;
    };
    static constexpr Alt kAlternatives[] = {
        {der::tags::T61String, DirectoryStringKind::Teletex},
        {der::tags::PrintableString, DirectoryStringKind::Printable},
        {der::tags::UniversalString, DirectoryStringKind::Universal},
        {der::tags::Utf8String, DirectoryStringKind::Utf8},
        {der::tags::BmpString, DirectoryStringKind::Bmp},
    };
    // The tags all differ, so at most one entry matches and the order of the table does not affect
    // the result.
    for (const auto& alt : kAlternatives) {
        if (!r.next_is(alt.tag)) continue;
        auto tlv = r.read_tlv();
        if (!tlv) return tl::unexpected(std::move(tlv.error()).in("DirectoryString"));
        // The tag itself is dropped, since `kind` records it and to_text maps it back.
        return DirectoryString{alt.kind, copy(tlv->content)};
    }
    return tl::unexpected(no_alternative("DirectoryString", r));
}

}  // namespace codec::x509
