// DER forms of SM2 keys: SubjectPublicKeyInfo, SEC1 ECPrivateKey and PKCS#8 PrivateKeyInfo, with this
// library's checks on what the records hold.

#include <fmt/format.h>

#include "crypto/sm2/key.hpp"
#include "crypto/sm2/key_records.hpp"

namespace crypto::sm2 {

namespace {

namespace records = key_records;

Sm2Error error(Sm2Error::Kind kind, std::string text) { return Sm2Error::make(kind, std::move(text)); }
// The text names the format first and then the codec's own description, so a caller can tell which
// layer failed. In a PKCS#8 import, a fault in the inner record reads "SEC1 decoding failed",
// while one in the outer record reads "PKCS8 decoding failed".
Sm2Error decoding(std::string_view what, const codec::Error& e) {
    return error(Sm2Error::Kind::Asn1Decoding, fmt::format("{} decoding failed: {}", what, e.description()));
}
Sm2Error encoding(std::string_view what, const codec::Error& e) {
    return error(Sm2Error::Kind::Asn1Encoding, fmt::format("{} encoding failed: {}", what, e.description()));
}

}  // namespace

tl::expected<codec::Bytes, Sm2Error> public_key_to_spki_der(const PublicKey& key) {
    auto out = records::write_subject_public_key_info(encode_uncompressed_point(key.point()));
    if (!out) return tl::unexpected(encoding("X.509", out.error()));
    return std::move(*out);
}

// Parsing settles only the structure. The algorithm, the curve and the point are then checked in
// that order, and a PublicKey comes back only if all three pass.
tl::expected<PublicKey, Sm2Error> public_key_from_spki_der(std::span<const std::uint8_t> der) {
    auto rec = records::read_subject_public_key_info(der);
    if (!rec) return tl::unexpected(decoding("X.509", rec.error()));
    const auto kind = Sm2Error::Kind::InvalidPublicKey;
    if (rec->algorithm.algorithm != records::ec_public_key_oid())
        return tl::unexpected(error(kind, "algorithm mismatch: not an EC public key"));
    // Each failed curve check has its own message, so absent parameters, parameters that are no
    // valid OID and an OID of another curve stay distinguishable to the caller.
    switch (records::check_curve(rec->algorithm)) {
        case records::CurveCheck::Missing: return tl::unexpected(error(kind, "missing parameters: curve OID required"));
        case records::CurveCheck::NotAnOid: return tl::unexpected(error(kind, "invalid curve parameters"));
        case records::CurveCheck::OtherCurve:
            return tl::unexpected(error(kind, "EC key parameters do not indicate SM2 curve"));
        case records::CurveCheck::Sm2: break;
    }
    // The point must be in the 65-byte uncompressed form, because this decoder refuses other
    // lengths and prefixes. Its errors pass through and public_key_from_point is then not called.
    return decode_uncompressed_point(rec->subject_public_key.bytes).and_then(public_key_from_point);
}

// The public key is derived afresh and embedded in the record, so sec1_private_key_from_der can
// later check the two halves against each other.
tl::expected<codec::SecureBytes, Sm2Error> sec1_private_key_to_der(const PrivateKey& key) {
    const codec::SecureBytes d = private_key_to_bytes(key);
    auto pub = derive_public_key(key);
    if (!pub) return tl::unexpected(pub.error());
    auto out = records::write_ec_private_key(d, encode_uncompressed_point((*pub)->point()));
    if (!out) return tl::unexpected(encoding("SEC1", out.error()));
    return std::move(*out);
}

tl::expected<PrivateKey, Sm2Error> sec1_private_key_from_der(std::span<const std::uint8_t> der) {
    auto rec = records::read_ec_private_key(der);
    if (!rec) return tl::unexpected(decoding("SEC1", rec.error()));
    // The version is read as a signed integer of any length, so an odd value is compared and
    // reported correctly instead of being cut to a machine word.
    const BigInt version = BigInt::from_twos_complement(rec->version);
    if (version != BigInt::from_u64(1))
        return tl::unexpected(error(Sm2Error::Kind::InvalidPrivateKey,
                                    fmt::format("invalid SEC1 version: expected 1, got {}", version.to_decimal())));
    auto key = private_key_from_octets(rec->private_key);
    if (!key) return tl::unexpected(key.error());
    // The embedded public key is optional. Without it the private key stands alone; with it the
    // key is derived again and must match.
    if (rec->public_key) {
        auto pub = derive_public_key(*key);
        if (!pub) return tl::unexpected(pub.error());
        const std::vector<std::uint8_t> expected = encode_uncompressed_point((*pub)->point());
        const codec::der::BitStringView& bits = *rec->public_key;
        // The four-iterator form of equal also compares lengths, so a shorter or longer field is a
        // mismatch and nothing is read past either end. The expected form is uncompressed, 65
        // bytes, so the 33-byte compressed form of the same point is refused too.
        const bool same = bits.unused_bits == 0 && std::equal(bits.bytes.begin(), bits.bytes.end(), expected.begin(),
                                                               expected.end());
        if (!same)
            return tl::unexpected(
                error(Sm2Error::Kind::InvalidPrivateKey, "public key in SEC1 structure does not match private key"));
    }
    return std::move(*key);
}

// Wraps the complete SEC1 record, public key included, as the octet string of the PKCS#8 record.
tl::expected<codec::SecureBytes, Sm2Error> pkcs8_private_key_to_der(const PrivateKey& key) {
    auto sec1 = sec1_private_key_to_der(key);
    if (!sec1) return tl::unexpected(sec1.error());
    auto out = records::write_private_key_info(*sec1);
    if (!out) return tl::unexpected(encoding("PKCS8", out.error()));
    return std::move(*out);
}

tl::expected<PrivateKey, Sm2Error> pkcs8_private_key_from_der(std::span<const std::uint8_t> der) {
    auto rec = records::read_private_key_info(der);
    if (!rec) return tl::unexpected(decoding("PKCS8", rec.error()));
    const auto kind = Sm2Error::Kind::InvalidPrivateKey;
    const BigInt version = BigInt::from_twos_complement(rec->version);
    // Versions fall into three groups: 0 and 1 go on, 2 to 255 are reported as unsupported with
    // their number, and negative or larger values are invalid. So 5 gives "unsupported PKCS8
    // version: 5", but 256 gives "invalid PKCS8 version".
    if (version.is_negative() || version > BigInt::from_u64(255))
        return tl::unexpected(error(kind, "invalid PKCS8 version"));
    if (version > BigInt::from_u64(1))
        return tl::unexpected(error(kind, fmt::format("unsupported PKCS8 version: {}", version.to_decimal())));
    const codec::der::Oid& alg = rec->algorithm.algorithm;
    // Two forms of algorithm are accepted: the general EC key OID with the SM2 curve as its
    // parameter, or the SM2 curve OID itself in the algorithm field. The parameters are looked at
    // only in the first form.
    if (alg == records::ec_public_key_oid()) {
        if (records::check_curve(rec->algorithm) != records::CurveCheck::Sm2)
            return tl::unexpected(error(kind, "EC key parameters do not indicate SM2 curve"));
    } else if (alg != records::sm2_curve_oid()) {
        return tl::unexpected(error(kind, "algorithm mismatch: not an SM2 private key"));
    }
    // The octet string must itself be a SEC1 record, so its version and public key checks apply
    // here as well.
    return sec1_private_key_from_der(rec->private_key);
}

}  // namespace crypto::sm2
