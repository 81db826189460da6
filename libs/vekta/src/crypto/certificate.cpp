/*
 * Extracts the public key from a DER-encoded X.509 certificate, either as re-encoded
 * SubjectPublicKeyInfo bytes or as an SM2 key object. Both paths decode the certificate first and
 * return a MessageError whose text tells which step failed.
 */
#include "vekta/crypto/certificate.hpp"

#include "codec/der.hpp"
#include "codec/x509.hpp"
#include "crypto/sm2/point.hpp"

namespace vekta {
namespace {

constexpr std::string_view kSm2Oid = "1.2.156.10197.1.301";
constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";

// The SM2 identifier itself, or id-ecPublicKey whose parameter is exactly that identifier.
bool is_sm2_algorithm(const codec::x509::AlgorithmIdentifier& id) {
    const auto algorithm = id.algorithm.to_text();
    if (algorithm == kSm2Oid) return true;
    if (algorithm != kEcPublicKeyOid || !id.parameters) return false;
    codec::der::Reader reader(*id.parameters);
    auto curve = reader.read_oid();
    // The parameter must hold the curve identifier and nothing after it; trailing bytes make the
    // match fail.
    return curve && reader.at_end() && curve->to_text() == kSm2Oid;
}

}  // namespace

MessageError certificate_decode_error(const std::string& cause) { return message_error("X.509 证书解析失败: {}", cause); }
MessageError spki_encode_error(const std::string& cause) { return message_error("SPKI 编码失败: {}", cause); }
MessageError certificate_point_error(const std::string& cause) { return message_error("证书 SM2 公钥点无效: {}", cause); }
MessageError envelope_decode_error(const std::string& cause) {
    return message_error("SM2 信封 ASN.1 解析失败: {}", cause);
}

// Works without looking at the algorithm, so a key of another type can pass through too. The bytes
// are encoded anew from the decoded structure, not cut out of the input.
tl::expected<codec::Bytes, MessageError> certificate_spki(codec::ByteView certificate_der) {
    auto certificate = codec::x509::decode_certificate_der(certificate_der);
    if (!certificate) return tl::unexpected(certificate_decode_error(certificate.error().description()));
    auto der = codec::x509::encode_spki_der(certificate->tbs_certificate.subject_public_key_info);
    if (!der) return tl::unexpected(spki_encode_error(der.error().description()));
    return std::move(*der);
}

tl::expected<crypto::sm2::PublicKey, MessageError> certificate_sm2_public_key(codec::ByteView certificate_der) {
    auto certificate = codec::x509::decode_certificate_der(certificate_der);
    if (!certificate) return tl::unexpected(certificate_decode_error(certificate.error().description()));
    const auto& spki = certificate->tbs_certificate.subject_public_key_info;
    // Checked before the point is decoded, so a certificate with another key type is reported by
    // its algorithm and not as a bad point.
    if (!is_sm2_algorithm(spki.algorithm)) {
        return tl::unexpected(message_error("证书公钥算法非 SM2: {}", spki.algorithm.algorithm.to_text()));
    }
    // The key bits must be a point in uncompressed form; a failure here and one in building the
    // key share the same message prefix.
    auto point = crypto::sm2::decode_uncompressed_point(spki.subject_public_key.bytes);
    if (!point) return tl::unexpected(certificate_point_error(point.error().display()));
    auto key = crypto::sm2::public_key_from_point(std::move(*point));
    if (!key) return tl::unexpected(certificate_point_error(key.error().display()));
    return std::move(*key);
}

}  // namespace vekta
