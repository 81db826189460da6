/*
 * Converts SM2 keys to and from DER, raw bytes and hex. DER decoding has two stages: a structural
 * pass fills a plain record, then a second step checks the algorithm identifier or the key
 * material and builds the typed key. The private key imports meet in one helper that checks the
 * scalar's range and recomputes the public point, so the public half of the result comes from the
 * scalar and not from the input. Encoding runs the other way through a DER writer, with the PKCS#8
 * form wrapping the SEC1 form. Local copies of the private scalar are wiped or held in wiping
 * buffers.
 */
#include "crypto/sm2/p256_ecc_key_der.hpp"

#include "codec/hex.hpp"
#include "crypto/sm2/p256_ecc_detail.hpp"

namespace talv::crypto {

namespace core = ::crypto::sm2::core;
namespace der = codec::der;

namespace {

// Parsed once, on the first call, and then shared. The literal must stay a well-formed OID,
// because the parse result is dereferenced straight away.
const der::Oid& ec_public_key_oid() {
    static const der::Oid oid = *der::Oid::from_text("1.2.840.10045.2.1");
    return oid;
}
const der::Oid& sm2_curve_oid() {
    static const der::Oid oid = *der::Oid::from_text("1.2.156.10197.1.301");
    return oid;
}

// Writes the same pair of OIDs that algorithm_is_sm2 asks for. The two must change together, or
// keys written here would be refused when read back.
void write_algorithm(der::Writer& w) {
    auto alg = w.begin_sequence();
    w.write_oid(ec_public_key_oid());
    w.write_oid(sm2_curve_oid());
    w.end(alg);
}

// Results go to the two out arguments, and parameters stays empty when the sequence ends after the
// OID. The arguments may already be set when an error comes back, so they count only on success.
tl::expected<void, codec::Error> read_algorithm(der::Reader& outer, der::Oid& algorithm,
                                                std::optional<codec::Bytes>& parameters) {
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    auto oid = seq->read_oid();
    if (!oid) return tl::unexpected(oid.error());
    algorithm = std::move(*oid);
    if (!seq->at_end()) {
        auto params = seq->read_tlv();
        if (!params) return tl::unexpected(params.error());
        // The whole TLV is copied with its header, so that algorithm_is_sm2 can parse it again by
        // itself.
        parameters = codec::Bytes(params->encoded.begin(), params->encoded.end());
    }
    return seq->expect_end();
}

// True only for the EC public key algorithm with the SM2 curve named by OID. Absent parameters,
// curve parameters spelled out as a SEQUENCE, or extra bytes after the OID give false, not an
// error of their own.
bool algorithm_is_sm2(const der::Oid& algorithm, const std::optional<codec::Bytes>& parameters) {
    if (algorithm != ec_public_key_oid() || !parameters) return false;
    auto tlv = der::read_single(*parameters, der::TrailingData::Refuse);
    if (!tlv || tlv->tag != der::tags::ObjectIdentifier) return false;
    auto curve = der::Oid::from_content(tlv->content);
    return curve && *curve == sm2_curve_oid();
}

// Copies the bits out of the reader's input, so the record does not depend on that buffer. The
// unused bit count is only carried along here; sm2_public_key_from_spki is where it must be zero.
tl::expected<DerBits, codec::Error> read_bits(der::Reader& r) {
    auto bits = r.read_bit_string();
    if (!bits) return tl::unexpected(bits.error());
    return DerBits{codec::Bytes(bits->bytes.begin(), bits->bytes.end()), bits->unused_bits};
}

// The private scalar as every reader takes it: only the last 32 bytes count, fewer are padded.
// Keys outside [1, n − 2] are refused here, so that no road reaches signing with one.
std::optional<Sm2PrivateKey> key_from_scalar_bytes(std::span<const std::uint8_t> bytes) {
    // Under the padding rule above, empty input reads as 0, which the range check then refuses.
    ScalarElem d = sm2_scalar_from_bytes(bytes);
    std::optional<Sm2PrivateKey> key;
    if (detail::private_scalar_in_range(d)) {
        // The computed point is checked before the key is built, so a result off the curve gives
        // no key at all.
        JacobianPoint p = sm2_point_normalize(sm2_mul_base(d));
        if (sm2_point_on_curve(p)) key.emplace(d, Sm2PublicKey{p});
    }
    // Reached on success and on refusal alike. The key holds its own copy of the scalar, which its
    // destructor wipes.
    core::wipe(d);
    return key;
}

}  // namespace

codec::Error sm2_key_der_error_sequence() {
    return codec::Error::make(codec::ErrorKind::BadValue, "invalid SEQUENCE value");
}
codec::Error sm2_key_der_error_bit_string() {
    return codec::Error::make(codec::ErrorKind::BadValue, "invalid BIT STRING value");
}
codec::Error sm2_key_der_error_algorithm() {
    return codec::Error::make(codec::ErrorKind::UnexpectedTag, "algorithm identifier mismatch");
}
codec::Error sm2_key_der_error_malformed_key() {
    return codec::Error::make(codec::ErrorKind::BadValue, "key data malformed");
}

// Checks structure only: whether the algorithm is SM2 and whether the bits form a point is left to
// sm2_public_key_from_spki. Both the sequence and the input around it must be used up, so trailing
// bytes at either level are refused.
tl::expected<SubjectPublicKeyInfoRecord, codec::Error> decode_subject_public_key_info(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    SubjectPublicKeyInfoRecord rec;
    if (auto alg = read_algorithm(*seq, rec.algorithm, rec.parameters); !alg) return tl::unexpected(alg.error());
    auto bits = read_bits(*seq);
    if (!bits) return tl::unexpected(bits.error());
    rec.public_key = std::move(*bits);
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = outer.expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

// Reads the SEC1 layout: version 1, the private key octets, then optional [0] parameters and an
// optional [1] public key. The fields are taken in this order, so a [0] that follows [1] is left
// over and fails the end check.
tl::expected<EcPrivateKeyRecord, codec::Error> decode_ec_private_key(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    auto version = seq->read_int64();
    if (!version) return tl::unexpected(version.error());
    if (*version != 1) return tl::unexpected(codec::Error::make(codec::ErrorKind::BadValue, "ECPrivateKey version must be 1"));
    auto octets = seq->read_octet_string();
    if (!octets) return tl::unexpected(octets.error());
    EcPrivateKeyRecord rec;
    rec.private_key.assign(octets->begin(), octets->end());
    // An absent field is not an error: the outer result tells whether reading failed, the inner
    // one whether the field was there.
    auto params = seq->read_optional(der::context(0));
    if (!params) return tl::unexpected(params.error());
    // The [0] wrapper is dropped and only what it holds is kept.
    if (*params) rec.parameters = codec::Bytes((*params)->content.begin(), (*params)->content.end());
    auto pub = seq->read_optional(der::context(1));
    if (!pub) return tl::unexpected(pub.error());
    if (*pub) {
        // The [1] tag is explicit, so the BIT STRING sits one level deeper and must be the only
        // element there.
        auto inner = seq->enter_tlv(**pub);
        if (!inner) return tl::unexpected(inner.error());
        auto bits = read_bits(*inner);
        if (!bits) return tl::unexpected(bits.error());
        if (auto end = inner->expect_end(); !end) return tl::unexpected(end.error());
        rec.public_key = std::move(*bits);
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = outer.expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

// The private key octets are copied out undecoded. For SM2 they hold a complete SEC1 structure,
// which sm2_private_key_from_pkcs8_der parses in a second pass.
tl::expected<PrivateKeyInfoRecord, codec::Error> decode_private_key_info(std::span<const std::uint8_t> input) {
    der::Reader outer(input);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    PrivateKeyInfoRecord rec;
    auto version = seq->read_int64();
    if (!version) return tl::unexpected(version.error());
    rec.version = *version;
    if (auto alg = read_algorithm(*seq, rec.algorithm, rec.parameters); !alg) return tl::unexpected(alg.error());
    auto octets = seq->read_octet_string();
    if (!octets) return tl::unexpected(octets.error());
    rec.private_key.assign(octets->begin(), octets->end());
    // Attributes [0] and the public key [1] of later versions are allowed and not kept.
    for (std::uint32_t tag : {0u, 1u}) {
        // Attributes are a set and so constructed, while the public key is an implicitly tagged
        // bit string and so primitive. Asking for the wrong form would leave the field unread and
        // fail the end check below.
        auto extra = seq->read_optional(der::context(tag, tag == 0 ? der::Form::Constructed : der::Form::Primitive));
        if (!extra) return tl::unexpected(extra.error());
    }
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    if (auto end = outer.expect_end(); !end) return tl::unexpected(end.error());
    return rec;
}

tl::expected<codec::Bytes, codec::Error> sm2_public_key_to_spki_der(const Sm2PublicKey& key) {
    der::Writer w;
    auto seq = w.begin_sequence();
    write_algorithm(w);
    // Passing false asks for the uncompressed point: the byte 04, then x and y of 32 bytes each,
    // 65 bytes in all.
    w.write_bit_string(sm2_encode_point(key.point, false));
    w.end(seq);
    return w.finish();
}

tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki_der(std::span<const std::uint8_t> der) {
    auto rec = decode_subject_public_key_info(der);
    if (!rec) return tl::unexpected(rec.error());
    return sm2_public_key_from_spki(*rec);
}

tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki(const SubjectPublicKeyInfoRecord& record) {
    // The algorithm comes first, so a key for another curve is reported as a mismatch and not as a
    // malformed point.
    if (!algorithm_is_sm2(record.algorithm, record.parameters)) return tl::unexpected(sm2_key_der_error_algorithm());
    // An encoded point is made of whole bytes, so a bit string with unused bits cannot be one.
    if (record.public_key.unused_bits != 0) return tl::unexpected(sm2_key_der_error_bit_string());
    auto point = sm2_decode_point(record.public_key.bytes);
    if (!point || !sm2_point_on_curve(*point)) return tl::unexpected(sm2_key_der_error_malformed_key());
    return Sm2PublicKey{*point};
}

// The optional [0] curve parameters are not written. Inside PKCS#8 the outer identifier names the
// curve; whoever reads the bare SEC1 form must already know that it is SM2.
tl::expected<codec::SecureBytes, codec::Error> sm2_keypair_to_sec1_der(const Sm2PrivateKey& key) {
    core::Bytes32 d = core::sc_to_bytes(key.d);
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(1);
    // The scalar keeps its full 32 bytes: d = 5 goes out as 31 zero bytes and then 05.
    w.write_octet_string(d);
    auto pub = w.begin(der::context(1));
    w.write_bit_string(sm2_encode_point(key.public_key.point, false));
    w.end(pub);
    w.end(seq);
    // Wiped before the result is looked at, so both returns below are covered.
    core::wipe(d);
    auto out = w.finish_secure();
    if (!out) return tl::unexpected(sm2_key_der_error_sequence());
    return out;
}

tl::expected<codec::SecureBytes, codec::Error> sm2_private_key_to_pkcs8_der(const Sm2PrivateKey& key) {
    auto sec1 = sm2_keypair_to_sec1_der(key);
    if (!sec1) return tl::unexpected(sec1.error());
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(0);
    write_algorithm(w);
    w.write_octet_string(*sec1);
    w.end(seq);
    return w.finish_secure();  // the SEC1 copy is wiped by its allocator when it goes
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1(const EcPrivateKeyRecord& record) {
    auto key = key_from_scalar_bytes(record.private_key);
    if (!key) return tl::unexpected(sm2_key_der_error_sequence());
    // A stored public key may be absent, but one that is present must decode, or the whole import
    // fails.
    if (record.public_key && !sm2_decode_point(record.public_key->bytes)) {
        return tl::unexpected(sm2_key_der_error_bit_string());
    }
    return std::move(*key);
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1_der(std::span<const std::uint8_t> der) {
    auto rec = decode_ec_private_key(der);
    // The decoder's own error is replaced, so SEC1 input reports one SEQUENCE error for any
    // structural fault. The SPKI and PKCS#8 readers pass the detailed error on.
    if (!rec) return tl::unexpected(sm2_key_der_error_sequence());
    return sm2_keypair_from_sec1(*rec);
}

// Takes a record that is already decoded; the overload below starts from raw DER and ends here.
// The curve is settled from the outer identifier before the inner SEC1 data is opened.
tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(const PrivateKeyInfoRecord& record) {
    if (!algorithm_is_sm2(record.algorithm, record.parameters)) return tl::unexpected(sm2_key_der_error_algorithm());
    return sm2_keypair_from_sec1_der(record.private_key);
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(std::span<const std::uint8_t> der) {
    auto rec = decode_private_key_info(der);
    if (!rec) return tl::unexpected(rec.error());
    return sm2_private_key_from_pkcs8_der(*rec);
}

// Bytes that do not decode keep the decoder's own error kind, while a decoded point off the curve
// gives InvalidPublicKey.
tl::expected<Sm2PublicKey, Sm2ErrorKind> sm2_public_key_from_point_bytes(std::span<const std::uint8_t> bytes) {
    auto point = sm2_decode_point(bytes);
    if (!point) return tl::unexpected(point.error());
    if (!sm2_point_on_curve(*point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    return Sm2PublicKey{*point};
}

tl::expected<Sm2PrivateKey, Sm2ErrorKind> sm2_keypair_from_bytes(std::span<const std::uint8_t> bytes) {
    auto key = key_from_scalar_bytes(bytes);
    if (!key) return tl::unexpected(Sm2ErrorKind::InvalidPrivateKey);
    return std::move(*key);
}

std::string sm2_public_key_to_hex(const Sm2PublicKey& key, bool compressed) {
    return codec::hex_encode(sm2_encode_point(key.point, compressed));
}

// Gives 64 digits, leading zeros included. Only the local byte copy is wiped; the string belongs
// to the caller.
std::string sm2_private_key_to_hex(const Sm2PrivateKey& key) {
    core::Bytes32 d = core::sc_to_bytes(key.d);
    std::string out = codec::hex_encode(d);
    core::wipe(d);
    return out;
}

tl::expected<Sm2PublicKey, std::string> sm2_public_key_from_hex(std::string_view text) {
    auto bytes = codec::hex_decode(text);
    if (!bytes) return tl::unexpected(bytes.error().description());
    auto point = sm2_decode_point(*bytes);
    if (!point) return tl::unexpected(std::string(sm2_error_text(point.error())));
    return Sm2PublicKey{*point};
}

tl::expected<Sm2PrivateKey, std::string> sm2_keypair_from_hex(std::string_view text) {
    // Two digits make one byte, so half the text length is room enough: 64 digits need 32 bytes.
    // The buffer is a SecureBytes because it will hold the private scalar.
    codec::SecureBytes bytes(text.size() / 2);
    auto written = codec::hex_decode_to(text, bytes);
    if (!written) return tl::unexpected(written.error().description());
    // Only the bytes reported as written are passed on. Spare zero bytes at the end would
    // otherwise shift the scalar's value.
    auto key = key_from_scalar_bytes(std::span(bytes.data(), *written));
    if (!key) return tl::unexpected(std::string(sm2_error_text(Sm2ErrorKind::InvalidPrivateKey)));
    return std::move(*key);
}

}  // namespace talv::crypto
