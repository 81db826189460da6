// The DER records of SM2 keys: SubjectPublicKeyInfo, SEC1 ECPrivateKey and PKCS#8 PrivateKeyInfo.

#include "crypto/sm2/key_records.hpp"

namespace crypto::sm2::key_records {

namespace {

namespace der = codec::der;

// Both the public key record and the PKCS#8 record use this one sequence. It is the form for which
// check_curve answers Sm2 when it is read back.
void write_algorithm(der::Writer& w) {
    auto alg = w.begin_sequence();
    w.write_oid(ec_public_key_oid());
    w.write_oid(sm2_curve_oid());
    w.end(alg);
}

// Reads the structure without judging the algorithm. The parameters are kept as an undecoded
// element, so a record for another kind of key still parses and the caller can give a precise
// reason for refusing it. Errors are wrapped in the field name of the enclosing record.
tl::expected<AlgorithmIdentifier, codec::Error> read_algorithm(der::Reader& outer, std::string_view field) {
    auto seq = codec::with_context(outer.enter_sequence(), field);
    if (!seq) return tl::unexpected(seq.error());
    AlgorithmIdentifier alg;
    auto id = codec::with_context(seq->read_oid(), "AlgorithmIdentifier.algorithm");
    if (!id) return tl::unexpected(id.error().in(field));
    alg.algorithm = std::move(*id);
    // Parameters may be absent, which leaves the optional empty and later makes check_curve answer
    // Missing.
    if (!seq->at_end()) {
        auto params = codec::with_context(seq->read_tlv(), "AlgorithmIdentifier.parameters");
        if (!params) return tl::unexpected(params.error().in(field));
        alg.parameters = *params;
    }
    // At most one element may follow the OID; a second one is an error.
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error().in(field));
    return alg;
}

// Concerns bytes after the outermost sequence only. Leftovers inside a sequence are refused by the
// readers whatever this setting is.
tl::expected<void, codec::Error> check_trailing(const der::Reader& outer, der::TrailingData trailing) {
    if (trailing == der::TrailingData::Ignore) return {};
    return outer.expect_end();
}

}  // namespace

const der::Oid& ec_public_key_oid() {
    // Parsed once, on first use, and shared from then on; C++ makes the initialisation of a local
    // static thread-safe. The dereference relies on the literal being a valid OID.
    static const der::Oid oid = *der::Oid::from_text("1.2.840.10045.2.1");
    return oid;
}

const der::Oid& sm2_curve_oid() {
    static const der::Oid oid = *der::Oid::from_text("1.2.156.10197.1.301");
    return oid;
}

// The tag is tested before the content is decoded, since the content bytes of some other type
// could happen to form a valid OID. A NULL parameter therefore gives NotAnOid, not Missing.
CurveCheck check_curve(const AlgorithmIdentifier& alg) {
    if (!alg.parameters) return CurveCheck::Missing;
    if (alg.parameters->tag != der::tags::ObjectIdentifier) return CurveCheck::NotAnOid;
    auto curve = der::Oid::from_content(alg.parameters->content);
    if (!curve) return CurveCheck::NotAnOid;
    return *curve == sm2_curve_oid() ? CurveCheck::Sm2 : CurveCheck::OtherCurve;
}

tl::expected<SubjectPublicKeyInfo, codec::Error> read_subject_public_key_info(codec::ByteView input,
                                                                              der::TrailingData trailing) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    SubjectPublicKeyInfo rec;
    auto alg = read_algorithm(*seq, "SubjectPublicKeyInfo.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    rec.algorithm = std::move(*alg);
    auto bits = codec::with_context(seq->read_bit_string(), "SubjectPublicKeyInfo.subject_public_key");
    if (!bits) return tl::unexpected(bits.error());
    rec.subject_public_key = *bits;
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = check_trailing(outer, trailing); !end) return tl::unexpected(end.error());
    return rec;
}

// Fields are read in the order SEC1 lays down, and the two optional ones are recognised by their
// context tags. The version value and the match between the keys are left to
// sec1_private_key_from_der.
tl::expected<EcPrivateKey, codec::Error> read_ec_private_key(codec::ByteView input, der::TrailingData trailing) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    EcPrivateKey rec;
    auto version = codec::with_context(seq->read_integer(), "EcPrivateKey.version");
    if (!version) return tl::unexpected(version.error());
    rec.version = *version;
    auto key = codec::with_context(seq->read_octet_string(), "EcPrivateKey.private_key");
    if (!key) return tl::unexpected(key.error());
    rec.private_key = *key;
    // An absent field is a success holding an empty optional, so the error test and the presence
    // test are separate steps. The parameters are stored as found and not interpreted here.
    auto params = codec::with_context(seq->read_optional(der::context(0)), "EcPrivateKey.parameters");
    if (!params) return tl::unexpected(params.error());
    rec.parameters = *params;
    auto pub = codec::with_context(seq->read_optional(der::context(1)), "EcPrivateKey.public_key");
    if (!pub) return tl::unexpected(pub.error());
    // Tag 1 is explicit: it wraps a complete BIT STRING, so the wrapper has to be entered before
    // the bits can be read. Nothing else may stand inside it.
    if (*pub) {
        auto inner = seq->enter_tlv(**pub);
        if (!inner) return tl::unexpected(inner.error().in("EcPrivateKey.public_key"));
        auto bits = codec::with_context(inner->read_bit_string(), "EcPrivateKey.public_key");
        if (!bits) return tl::unexpected(bits.error());
        if (auto end = inner->expect_end(); !end) return tl::unexpected(end.error().in("EcPrivateKey.public_key"));
        rec.public_key = *bits;
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = check_trailing(outer, trailing); !end) return tl::unexpected(end.error());
    return rec;
}

// Reads the outer record only. The private key stays an opaque octet string, which
// pkcs8_private_key_from_der hands to the SEC1 reader once the version and algorithm are accepted.
tl::expected<PrivateKeyInfo, codec::Error> read_private_key_info(codec::ByteView input, der::TrailingData trailing) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    PrivateKeyInfo rec;
    auto version = codec::with_context(seq->read_integer(), "PrivateKeyInfo.version");
    if (!version) return tl::unexpected(version.error());
    rec.version = *version;
    auto alg = read_algorithm(*seq, "PrivateKeyInfo.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    rec.algorithm = std::move(*alg);
    auto key = codec::with_context(seq->read_octet_string(), "PrivateKeyInfo.private_key");
    if (!key) return tl::unexpected(key.error());
    rec.private_key = *key;
    // Attributes and the public key below are read only to move past them; neither is stored in
    // the record. Without these reads a record carrying them would fail at the end check.
    auto attributes = codec::with_context(seq->read_optional(der::context(0)), "PrivateKeyInfo.attributes");
    if (!attributes) return tl::unexpected(attributes.error());
    // Here tag 1 is implicit and replaces the BIT STRING tag, so the element is primitive (0x81).
    // In the SEC1 record the same number is an explicit wrapper and therefore constructed (0xA1).
    auto pub = codec::with_context(seq->read_optional(der::context(1, der::Form::Primitive)), "PrivateKeyInfo.public_key");
    if (!pub) return tl::unexpected(pub.error());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = check_trailing(outer, trailing); !end) return tl::unexpected(end.error());
    return rec;
}

// The point is written as given, so its form is the caller's choice; public_key_to_spki_der passes
// the uncompressed one.
tl::expected<codec::Bytes, codec::Error> write_subject_public_key_info(codec::ByteView point) {
    der::Writer w;
    auto spki = w.begin_sequence();
    write_algorithm(w);
    w.write_bit_string(point);
    w.end(spki);
    return w.finish();
}

// The optional parameters field, tag 0, is left out; read_ec_private_key accepts its absence.
// Inside PKCS#8 the curve is named by the algorithm identifier instead.
tl::expected<codec::SecureBytes, codec::Error> write_ec_private_key(codec::ByteView d, codec::ByteView point) {
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(1);
    w.write_octet_string(d);
    // The tag has to be closed before the sequence around it, because the writers nest: the BIT
    // STRING lies inside tag 1, which lies inside the record.
    auto tagged = w.begin(der::context(1));
    w.write_bit_string(point);
    w.end(tagged);
    w.end(seq);
    return w.finish_secure();
}

tl::expected<codec::SecureBytes, codec::Error> write_private_key_info(codec::ByteView ec_private_key) {
    der::Writer w;
    auto seq = w.begin_sequence();
    // Version 0 goes with a record that has no public key field of its own; the public key travels
    // inside the SEC1 record.
    w.write_int64(0);
    write_algorithm(w);
    w.write_octet_string(ec_private_key);
    w.end(seq);
    return w.finish_secure();
}

}  // namespace crypto::sm2::key_records
