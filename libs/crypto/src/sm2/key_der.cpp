// DER forms of SM2 keys: SubjectPublicKeyInfo, SEC1 ECPrivateKey and PKCS#8 PrivateKeyInfo.

#include <fmt/format.h>

#include "codec/der.hpp"
#include "crypto/sm2/key.hpp"

namespace crypto::sm2 {

namespace {

namespace der = codec::der;

constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";
constexpr std::string_view kSm2CurveOid = "1.2.156.10197.1.301";

const der::Oid& oid(std::string_view dotted) {
    // Two fixed identifiers; parsed once.
    static const der::Oid ec = *der::Oid::from_text(kEcPublicKeyOid);
    static const der::Oid sm2 = *der::Oid::from_text(kSm2CurveOid);
    return dotted == kEcPublicKeyOid ? ec : sm2;
}

Sm2Error error(Sm2Error::Kind kind, std::string text) { return Sm2Error::make(kind, std::move(text)); }
Sm2Error decoding(std::string_view what, const codec::Error& e) {
    return error(Sm2Error::Kind::Asn1Decoding, fmt::format("{} decoding failed: {}", what, e.description()));
}
Sm2Error encoding(std::string_view what, const codec::Error& e) {
    return error(Sm2Error::Kind::Asn1Encoding, fmt::format("{} encoding failed: {}", what, e.description()));
}

void write_algorithm(der::Writer& w) {
    auto alg = w.begin_sequence();
    w.write_oid(oid(kEcPublicKeyOid));
    w.write_oid(oid(kSm2CurveOid));
    w.end(alg);
}

// An AlgorithmIdentifier as read: its identifier and, when present, its parameters element whole.
struct Algorithm {
    der::Oid algorithm;
    std::optional<der::Tlv> parameters;
};

tl::expected<Algorithm, codec::Error> read_algorithm(der::Reader& outer, std::string_view field) {
    auto seq = codec::with_context(outer.enter_sequence(), field);
    if (!seq) return tl::unexpected(seq.error());
    Algorithm alg;
    auto id = codec::with_context(seq->read_oid(), "AlgorithmIdentifier.algorithm");
    if (!id) return tl::unexpected(id.error().in(field));
    alg.algorithm = std::move(*id);
    if (!seq->at_end()) {
        auto params = codec::with_context(seq->read_tlv(), "AlgorithmIdentifier.parameters");
        if (!params) return tl::unexpected(params.error().in(field));
        alg.parameters = *params;
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error().in(field));
    return alg;
}

// The parameters name the SM2 curve: present, an OBJECT IDENTIFIER, and the right one.
enum class CurveCheck { Sm2, Missing, NotAnOid, OtherCurve };
CurveCheck check_curve(const Algorithm& alg) {
    if (!alg.parameters) return CurveCheck::Missing;
    if (alg.parameters->tag != der::tags::ObjectIdentifier) return CurveCheck::NotAnOid;
    auto curve = der::Oid::from_content(alg.parameters->content);
    if (!curve) return CurveCheck::NotAnOid;
    return *curve == oid(kSm2CurveOid) ? CurveCheck::Sm2 : CurveCheck::OtherCurve;
}

struct SpkiRecord {
    Algorithm algorithm;
    codec::Bytes key_bits;
};

tl::expected<SpkiRecord, codec::Error> read_spki(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    SpkiRecord rec;
    auto alg = read_algorithm(*seq, "SubjectPublicKeyInfo.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    rec.algorithm = std::move(*alg);
    auto bits = codec::with_context(seq->read_bit_string(), "SubjectPublicKeyInfo.subject_public_key");
    if (!bits) return tl::unexpected(bits.error());
    rec.key_bits.assign(bits->bytes.begin(), bits->bytes.end());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

struct EcPrivateKeyRecord {
    BigInt version;
    BigInt d;
    std::optional<der::BitStringView> public_key;
};

tl::expected<EcPrivateKeyRecord, codec::Error> read_ec_private_key(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    EcPrivateKeyRecord rec;
    auto version = codec::with_context(seq->read_integer(), "EcPrivateKey.version");
    if (!version) return tl::unexpected(version.error());
    rec.version = BigInt::from_twos_complement(*version);
    auto key = codec::with_context(seq->read_octet_string(), "EcPrivateKey.private_key");
    if (!key) return tl::unexpected(key.error());
    rec.d = BigInt::from_bytes(*key);
    // [0] parameters: read past, never examined
    auto params = codec::with_context(seq->read_optional(der::context(0)), "EcPrivateKey.parameters");
    if (!params) return tl::unexpected(params.error());
    auto pub = codec::with_context(seq->read_optional(der::context(1)), "EcPrivateKey.public_key");
    if (!pub) return tl::unexpected(pub.error());
    if (*pub) {
        auto inner = seq->enter_tlv(**pub);
        if (!inner) return tl::unexpected(inner.error().in("EcPrivateKey.public_key"));
        auto bits = codec::with_context(inner->read_bit_string(), "EcPrivateKey.public_key");
        if (!bits) return tl::unexpected(bits.error());
        if (auto end = inner->expect_end(); !end) return tl::unexpected(end.error().in("EcPrivateKey.public_key"));
        rec.public_key = *bits;
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

struct PrivateKeyInfoRecord {
    BigInt version;
    Algorithm algorithm;
    codec::ByteView private_key;
};

tl::expected<PrivateKeyInfoRecord, codec::Error> read_private_key_info(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    PrivateKeyInfoRecord rec;
    auto version = codec::with_context(seq->read_integer(), "PrivateKeyInfo.version");
    if (!version) return tl::unexpected(version.error());
    rec.version = BigInt::from_twos_complement(*version);
    auto alg = read_algorithm(*seq, "PrivateKeyInfo.algorithm");
    if (!alg) return tl::unexpected(alg.error());
    rec.algorithm = std::move(*alg);
    auto key = codec::with_context(seq->read_octet_string(), "PrivateKeyInfo.private_key");
    if (!key) return tl::unexpected(key.error());
    rec.private_key = *key;
    // [0] IMPLICIT attributes and [1] IMPLICIT public key: read past, never examined
    auto attributes = codec::with_context(seq->read_optional(der::context(0)), "PrivateKeyInfo.attributes");
    if (!attributes) return tl::unexpected(attributes.error());
    auto pub = codec::with_context(seq->read_optional(der::context(1, der::Form::Primitive)), "PrivateKeyInfo.public_key");
    if (!pub) return tl::unexpected(pub.error());
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

}  // namespace

tl::expected<codec::Bytes, Sm2Error> public_key_to_spki_der(const PublicKey& key) {
    der::Writer w;
    auto spki = w.begin_sequence();
    write_algorithm(w);
    w.write_bit_string(encode_uncompressed_point(key.point()));
    w.end(spki);
    auto out = w.finish();
    if (!out) return tl::unexpected(encoding("X.509", out.error()));
    return std::move(*out);
}

tl::expected<PublicKey, Sm2Error> public_key_from_spki_der(std::span<const std::uint8_t> der) {
    auto rec = read_spki(der);
    if (!rec) return tl::unexpected(decoding("X.509", rec.error()));
    const auto kind = Sm2Error::Kind::InvalidPublicKey;
    if (rec->algorithm.algorithm != oid(kEcPublicKeyOid))
        return tl::unexpected(error(kind, "algorithm mismatch: not an EC public key"));
    switch (check_curve(rec->algorithm)) {
        case CurveCheck::Missing: return tl::unexpected(error(kind, "missing parameters: curve OID required"));
        case CurveCheck::NotAnOid: return tl::unexpected(error(kind, "invalid curve parameters"));
        case CurveCheck::OtherCurve: return tl::unexpected(error(kind, "EC key parameters do not indicate SM2 curve"));
        case CurveCheck::Sm2: break;
    }
    return decode_uncompressed_point(rec->key_bits).and_then(public_key_from_point);
}

tl::expected<codec::SecureBytes, Sm2Error> sec1_private_key_to_der(const PrivateKey& key) {
    const codec::SecureBytes d = private_key_to_bytes(key);
    auto pub = derive_public_key(key);
    if (!pub) return tl::unexpected(pub.error());
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(1);
    w.write_octet_string(d);
    auto tagged = w.begin(der::context(1));
    w.write_bit_string(encode_uncompressed_point((*pub)->point()));
    w.end(tagged);
    w.end(seq);
    auto out = w.finish_secure();
    if (!out) return tl::unexpected(encoding("SEC1", out.error()));
    return std::move(*out);
}

tl::expected<PrivateKey, Sm2Error> sec1_private_key_from_der(std::span<const std::uint8_t> der) {
    auto rec = read_ec_private_key(der);
    if (!rec) return tl::unexpected(decoding("SEC1", rec.error()));
    if (rec->version != BigInt::from_u64(1))
        return tl::unexpected(error(Sm2Error::Kind::InvalidPrivateKey,
                                    fmt::format("invalid SEC1 version: expected 1, got {}", rec->version.to_decimal())));
    auto key = private_key_from_scalar(rec->d);
    if (!key) return tl::unexpected(key.error());
    if (rec->public_key) {
        auto pub = derive_public_key(*key);
        if (!pub) return tl::unexpected(pub.error());
        const std::vector<std::uint8_t> expected = encode_uncompressed_point((*pub)->point());
        const der::BitStringView& bits = *rec->public_key;
        const bool same = bits.unused_bits == 0 && std::equal(bits.bytes.begin(), bits.bytes.end(), expected.begin(),
                                                               expected.end());
        if (!same)
            return tl::unexpected(
                error(Sm2Error::Kind::InvalidPrivateKey, "public key in SEC1 structure does not match private key"));
    }
    return std::move(*key);
}

tl::expected<codec::SecureBytes, Sm2Error> pkcs8_private_key_to_der(const PrivateKey& key) {
    auto sec1 = sec1_private_key_to_der(key);
    if (!sec1) return tl::unexpected(sec1.error());
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(0);
    write_algorithm(w);
    w.write_octet_string(*sec1);
    w.end(seq);
    auto out = w.finish_secure();
    if (!out) return tl::unexpected(encoding("PKCS8", out.error()));
    return std::move(*out);
}

tl::expected<PrivateKey, Sm2Error> pkcs8_private_key_from_der(std::span<const std::uint8_t> der) {
    auto rec = read_private_key_info(der);
    if (!rec) return tl::unexpected(decoding("PKCS8", rec.error()));
    const auto kind = Sm2Error::Kind::InvalidPrivateKey;
    const BigInt& version = rec->version;
    if (version.is_negative() || version > BigInt::from_u64(255))
        return tl::unexpected(error(kind, "invalid PKCS8 version"));
    if (version > BigInt::from_u64(1))
        return tl::unexpected(error(kind, fmt::format("unsupported PKCS8 version: {}", version.to_decimal())));
    const der::Oid& alg = rec->algorithm.algorithm;
    if (alg == oid(kEcPublicKeyOid)) {
        if (check_curve(rec->algorithm) != CurveCheck::Sm2)
            return tl::unexpected(error(kind, "EC key parameters do not indicate SM2 curve"));
    } else if (alg != oid(kSm2CurveOid)) {
        return tl::unexpected(error(kind, "algorithm mismatch: not an SM2 private key"));
    }
    return sec1_private_key_from_der(rec->private_key);
}

}  // namespace crypto::sm2
