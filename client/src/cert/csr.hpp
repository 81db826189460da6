#pragma once
// PKCS#10 certificate requests: the subject from a JSON list of SubjectItem in a fixed attribute
// order, the request information around the public key, signed by a caller-supplied asynchronous
// signer (the soft key in-process, or a USB key through the sidecar), written as PEM.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "cert/asn1_records.hpp"
#include "cert/identity.hpp"
#include "cert/sm2_signer.hpp"

namespace talv::cert {

struct CsrError {
    enum class Kind { PublicKey, Subject, Generate } kind;
    std::string text;
    // "公钥解析失败: {}", "Subject 解析失败: {}" or "CSR 生成失败: {}"
    std::string display() const;
};

// Receives the DER of the request information; returns the signature or an error text.
using Sm2CsrSigner =
    std::function<boost::asio::awaitable<tl::expected<Signature, std::string>>(codec::Bytes request_info)>;
using RsaCsrSigner =
    std::function<boost::asio::awaitable<tl::expected<codec::Bytes, std::string>>(codec::Bytes request_info)>;

struct RequestInfo {
    CertificationRequestInfo record;
    codec::Bytes der;  // what is signed, and what the request carries
};

tl::expected<RequestInfo, CsrError> build_csr_request_info(std::string_view subject_json, codec::ByteView spki_der);
// One RDN per filled slot in the order C, ST, L, O, OU, CN, STREET, POSTALCODE, SN, GN, TITLE; the
// last entry of a name wins; C is a PrintableString, the others UTF8String.
tl::expected<Name, std::string> build_subject_name(const std::vector<SubjectItem>& items);
tl::expected<std::vector<Attribute>, std::string> build_request_attributes(
    const std::optional<std::string>& email, const std::optional<std::string>& user_id,
    const std::optional<std::string>& domain_component);
tl::expected<codec::Bytes, std::string> encode_csr_der(const CertificationRequestInfo& info,
                                                       const AlgorithmIdentifier& signature_algorithm,
                                                       codec::ByteView signature);

// SM2 with SM3; `cert_type` must be "1" once trimmed. Result: "CERTIFICATE REQUEST" PEM, CR LF lines.
boost::asio::awaitable<tl::expected<std::string, CsrError>> generate_csr_with_signer(
    std::string subject_json, std::string public_key_pem, std::string cert_type, Sm2CsrSigner signer);
// SHA-256 with RSA.
boost::asio::awaitable<tl::expected<std::string, CsrError>> generate_csr_rsa_with_signer(
    std::string subject_json, std::string public_key_pem, RsaCsrSigner signer);

}  // namespace talv::cert
