/*
 * Converts SM2 keys to and from DER, raw bytes and hex. DER is read in two stages: a record that
 * owns its bytes is filled first, then its algorithm or version is checked and its contents become
 * a point or a scalar. PKCS #8 wraps a SEC1 key, so its functions go through the SEC1 ones in both
 * directions. Private keys of all these forms end in one helper, which checks the range and
 * computes the public key from the scalar.
 */
#include "client_crypto/sm2/p256_ecc_key_der.hpp"

#include "codec/hex.hpp"
#include "crypto/sm2/key_records.hpp"
#include "client_crypto/sm2/p256_ecc_detail.hpp"

namespace talv::crypto {

namespace der = codec::der;

namespace {

namespace records = ::crypto::sm2::key_records;

// This layer's records keep the parameters as bytes; they name the SM2 curve when, read back as one
// element, they are its OBJECT IDENTIFIER.
bool algorithm_is_sm2(const der::Oid& algorithm, const std::optional<codec::Bytes>& parameters) {
    // Absent parameters count as a mismatch, so a key that does not name its curve is refused.
    if (algorithm != records::ec_public_key_oid() || !parameters) return false;
    auto tlv = der::read_single(*parameters, der::TrailingData::Refuse);
    if (!tlv) return false;
    return records::check_curve(records::AlgorithmIdentifier{algorithm, *tlv}) == records::CurveCheck::Sm2;
}

DerBits bits_of(const der::BitStringView& bits) {
    // Copies the bits, so the record does not depend on how long the reader's view stays valid.
    return DerBits{codec::Bytes(bits.bytes.begin(), bits.bytes.end()), bits.unused_bits};
}

tl::expected<std::int64_t, codec::Error> version_of(codec::ByteView content) {
    return der::integer_to_int64(content);
}

// The private scalar as every reader takes it: only the last 32 bytes count, fewer are padded.
// Keys outside [1, n − 2] are refused here, so that no road reaches signing with one.
std::optional<Sm2PrivateKey> key_from_scalar_bytes(std::span<const std::uint8_t> bytes) {
    ScalarElem d = sm2_scalar_from_bytes(bytes);
    std::optional<Sm2PrivateKey> key;
    if (detail::private_scalar_in_range(d)) {
        // The public half is computed as d·G and not taken from the input, so the two halves of a
        // returned key belong together.
        JacobianPoint p = sm2_point_normalize(sm2_mul_base(d));
        if (sm2_point_on_curve(p)) key.emplace(d, Sm2PublicKey{p});
    }
    // Accepted and refused scalars both pass here, so the local copy is cleared either way.
    detail::wipe(d);
    return key;
}

}  // namespace

// Stands for a SEC1 key that fails as a whole: a record that cannot be read, a scalar out of range
// or a key that cannot be written.
codec::Error sm2_key_der_error_sequence() {
    return codec::Error::make(codec::ErrorKind::BadValue, "invalid SEQUENCE value");
}
// Covers unused bits in a public key's bit string and an embedded SEC1 public key that does not
// decode.
codec::Error sm2_key_der_error_bit_string() {
    return codec::Error::make(codec::ErrorKind::BadValue, "invalid BIT STRING value");
}
codec::Error sm2_key_der_error_algorithm() {
    return codec::Error::make(codec::ErrorKind::UnexpectedTag, "algorithm identifier mismatch");
}
codec::Error sm2_key_der_error_malformed_key() {
    return codec::Error::make(codec::ErrorKind::BadValue, "key data malformed");
}

tl::expected<SubjectPublicKeyInfoRecord, codec::Error> decode_subject_public_key_info(std::span<const std::uint8_t> input) {
    auto read = records::read_subject_public_key_info(input, der::TrailingData::Refuse);
    if (!read) return tl::unexpected(read.error());
    SubjectPublicKeyInfoRecord rec;
    rec.algorithm = std::move(read->algorithm.algorithm);
    // The whole element is kept, tag and length included, because algorithm_is_sm2 parses it again
    // as one element.
    if (read->algorithm.parameters)
        rec.parameters = codec::Bytes(read->algorithm.parameters->encoded.begin(), read->algorithm.parameters->encoded.end());
    rec.public_key = bits_of(read->subject_public_key);
    return rec;
}

tl::expected<EcPrivateKeyRecord, codec::Error> decode_ec_private_key(std::span<const std::uint8_t> input) {
    auto read = records::read_ec_private_key(input, der::TrailingData::Refuse);
    if (!read) return tl::unexpected(read.error());
    auto version = version_of(read->version);
    if (!version) return tl::unexpected(version.error());
    // The version is a signed INTEGER of variable length, so it is converted to a number first and
    // compared after that.
    if (*version != 1) return tl::unexpected(codec::Error::make(codec::ErrorKind::BadValue, "ECPrivateKey version must be 1"));
    EcPrivateKeyRecord rec;
    rec.private_key.assign(read->private_key.begin(), read->private_key.end());
    // Contents only, without the element's own tag and length, unlike the parameters in the other
    // two records.
    if (read->parameters) rec.parameters = codec::Bytes(read->parameters->content.begin(), read->parameters->content.end());
    if (read->public_key) rec.public_key = bits_of(*read->public_key);
    return rec;
}

tl::expected<PrivateKeyInfoRecord, codec::Error> decode_private_key_info(std::span<const std::uint8_t> input) {
    auto read = records::read_private_key_info(input, der::TrailingData::Refuse);
    if (!read) return tl::unexpected(read.error());
    auto version = version_of(read->version);
    if (!version) return tl::unexpected(version.error());
    PrivateKeyInfoRecord rec;
    // No particular version is demanded at this step, unlike for SEC1; the number is handed on in
    // the record.
    rec.version = *version;
    rec.algorithm = std::move(read->algorithm.algorithm);
    if (read->algorithm.parameters)
        rec.parameters = codec::Bytes(read->algorithm.parameters->encoded.begin(), read->algorithm.parameters->encoded.end());
    rec.private_key.assign(read->private_key.begin(), read->private_key.end());
    return rec;
}

tl::expected<codec::Bytes, codec::Error> sm2_public_key_to_spki_der(const Sm2PublicKey& key) {
    // The false asks for the uncompressed form of the point.
    return records::write_subject_public_key_info(sm2_encode_point(key.point, false));
}

tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki_der(std::span<const std::uint8_t> der) {
    auto rec = decode_subject_public_key_info(der);
    if (!rec) return tl::unexpected(rec.error());
    return sm2_public_key_from_spki(*rec);
}

tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki(const SubjectPublicKeyInfoRecord& record) {
    // The algorithm comes first, so a key for another curve is reported as a mismatch and not as
    // malformed data.
    if (!algorithm_is_sm2(record.algorithm, record.parameters)) return tl::unexpected(sm2_key_der_error_algorithm());
    // An encoded point is made of whole bytes, so a bit string that leaves bits unused cannot hold
    // one.
    if (record.public_key.unused_bits != 0) return tl::unexpected(sm2_key_der_error_bit_string());
    auto point = sm2_decode_point(record.public_key.bytes);
    // Bytes that do not decode and a point off the curve give the same error, so the decoder's own
    // kind is lost here.
    if (!point || !sm2_point_on_curve(*point)) return tl::unexpected(sm2_key_der_error_malformed_key());
    return Sm2PublicKey{*point};
}

tl::expected<codec::SecureBytes, codec::Error> sm2_keypair_to_sec1_der(const Sm2PrivateKey& key) {
    std::array<std::uint8_t, 32> d = sm2_scalar_to_array(key.d);
    auto out = records::write_ec_private_key(d, sm2_encode_point(key.public_key.point, false));
    // Wiped before the result is looked at, so the failing exit leaves no copy in this array
    // either.
    detail::wipe(d);
    if (!out) return tl::unexpected(sm2_key_der_error_sequence());
    return out;
}

tl::expected<codec::SecureBytes, codec::Error> sm2_private_key_to_pkcs8_der(const Sm2PrivateKey& key) {
    auto sec1 = sm2_keypair_to_sec1_der(key);
    if (!sec1) return tl::unexpected(sec1.error());
    return records::write_private_key_info(*sec1);  // the SEC1 copy is wiped by its allocator when it goes
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1(const EcPrivateKeyRecord& record) {
    auto key = key_from_scalar_bytes(record.private_key);
    if (!key) return tl::unexpected(sm2_key_der_error_sequence());
    // An embedded public key is optional but has to decode when present; the returned key still
    // carries the point computed from the scalar.
    if (record.public_key && !sm2_decode_point(record.public_key->bytes)) {
        return tl::unexpected(sm2_key_der_error_bit_string());
    }
    return std::move(*key);
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1_der(std::span<const std::uint8_t> der) {
    auto rec = decode_ec_private_key(der);
    // The reader's error is replaced, so bad structure, a wrong version and a scalar out of range
    // look alike to the caller.
    if (!rec) return tl::unexpected(sm2_key_der_error_sequence());
    return sm2_keypair_from_sec1(*rec);
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(const PrivateKeyInfoRecord& record) {
    if (!algorithm_is_sm2(record.algorithm, record.parameters)) return tl::unexpected(sm2_key_der_error_algorithm());
    // The PKCS #8 octet string holds a complete SEC1 record, not the bare scalar.
    return sm2_keypair_from_sec1_der(record.private_key);
}

tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(std::span<const std::uint8_t> der) {
    auto rec = decode_private_key_info(der);
    // Errors in the outer wrapper pass through in detail, whereas errors in the SEC1 key inside
    // come back as the fixed ones.
    if (!rec) return tl::unexpected(rec.error());
    return sm2_private_key_from_pkcs8_der(*rec);
}

tl::expected<Sm2PublicKey, Sm2ErrorKind> sm2_public_key_from_point_bytes(std::span<const std::uint8_t> bytes) {
    auto point = sm2_decode_point(bytes);
    if (!point) return tl::unexpected(point.error());
    // Bytes that do not decode keep the decoder's kind; a decoded point off the curve becomes
    // InvalidPublicKey.
    if (!sm2_point_on_curve(*point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    return Sm2PublicKey{*point};
}

tl::expected<Sm2PrivateKey, Sm2ErrorKind> sm2_keypair_from_bytes(std::span<const std::uint8_t> bytes) {
    // Input of another length is not refused as such: 33 bytes with a leading zero give the same
    // key as their last 32.
    auto key = key_from_scalar_bytes(bytes);
    if (!key) return tl::unexpected(Sm2ErrorKind::InvalidPrivateKey);
    return std::move(*key);
}

std::string sm2_public_key_to_hex(const Sm2PublicKey& key, bool compressed) {
    // A compressed point of 33 bytes gives 66 digits, an uncompressed one of 65 bytes gives 130.
    return codec::hex_encode(sm2_encode_point(key.point, compressed));
}

std::string sm2_private_key_to_hex(const Sm2PrivateKey& key) {
    std::array<std::uint8_t, 32> d = sm2_scalar_to_array(key.d);
    // The array has a fixed size, so the text is 64 digits long even for a small scalar. The
    // string is itself the secret, and its handling passes to the caller.
    std::string out = codec::hex_encode(d);
    detail::wipe(d);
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
    // Decoding goes straight into a secure buffer, so the key bytes do not pass through an
    // ordinary vector. Two digits make one byte: 64 digits need 32.
    codec::SecureBytes bytes(text.size() / 2);
    auto written = codec::hex_decode_to(text, bytes);
    if (!written) return tl::unexpected(written.error().description());
    // Only the bytes written are passed on; unused zeros at the end would otherwise count as the
    // low bytes of the scalar.
    auto key = key_from_scalar_bytes(std::span(bytes.data(), *written));
    if (!key) return tl::unexpected(std::string(sm2_error_text(Sm2ErrorKind::InvalidPrivateKey)));
    return std::move(*key);
}

}  // namespace talv::crypto
