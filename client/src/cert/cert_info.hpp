#pragma once
// Reading certificates given as text (PEM or Base64 of the DER) and summarising them as CertInfo, and
// taking their public key: as SubjectPublicKeyInfo DER, or as an SM2 public key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cert/asn1_records.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::cert {

using Sm2PublicKey = talv::crypto::Sm2PublicKey;

// Seven attributes of a distinguished name, each empty when the name lacks it (the last one wins).
struct CertDnInfo {
    std::string common_name;        // JSON "commonName", 2.5.4.3
    std::string organization;       // "organization", 2.5.4.10
    std::string organization_unit;  // "organizationUnit", 2.5.4.11
    std::string locality;           // "locality", 2.5.4.7
    std::string state;              // "state", 2.5.4.8
    std::string country;            // "country", 2.5.4.6
    std::string email_address;      // "emailAddress", 1.2.840.113549.1.9.1
    friend bool operator==(const CertDnInfo&, const CertDnInfo&) = default;
};

struct CertValidity {
    std::string not_before;        // "2024-01-01T00:00:00.000Z"
    std::string not_after;
    std::string not_before_local;  // UTC+8, "2024-01-01 08:00:00"
    std::string not_after_local;
    std::int64_t days = 0;         // whole days from not_before to not_after, plus one
    bool is_valid = false;         // not_before <= now <= not_after
    friend bool operator==(const CertValidity&, const CertValidity&) = default;
};

struct CertPublicKey {
    std::string algorithm;  // "SM2", "RSA" or the dotted OID
    std::uint32_t key_size = 0;
    std::string pem;         // "PUBLIC KEY" PEM, CR LF lines
    std::string der_hex;     // upper case
    std::string sm3_base64;  // SM3 of the DER, Base64 without padding
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    friend bool operator==(const CertPublicKey&, const CertPublicKey&) = default;
};

struct CertFingerprint {
    std::string sm3;  // "AB:CD:..." (95 characters)
    friend bool operator==(const CertFingerprint&, const CertFingerprint&) = default;
};

struct CertRaw {
    std::string pem;      // the trimmed text when read from PEM, else empty
    std::string der_hex;  // upper case
    friend bool operator==(const CertRaw&, const CertRaw&) = default;
};

struct CertInfo {
    CertDnInfo subject;
    CertDnInfo issuer;
    CertValidity validity;
    std::string serial_number;  // upper-case hex of the INTEGER contents
    std::string signature_algorithm;
    std::string algorithm;
    std::uint32_t key_size = 0;
    CertPublicKey public_key;
    CertFingerprint fingerprint;
    CertRaw raw;
    std::string extension_text;
    bool extension_from_second_oid = false;
    friend bool operator==(const CertInfo&, const CertInfo&) = default;
};

// The DER of a certificate text: PEM when the trimmed text contains "BEGIN CERTIFICATE", else Base64.
struct CertificateText {
    Bytes der;
    bool from_pem = false;
    std::string trimmed;
};
tl::expected<CertificateText, std::string> read_certificate_text(std::string_view text);
tl::expected<CertificateText, std::string> read_certificate_pem(std::string_view text);
tl::expected<CertificateText, std::string> read_certificate_base64(std::string_view text);
// decode_certificate_der with the error "X.509 证书 DER 解析失败: {}".
tl::expected<Certificate, std::string> decode_certificate(ByteView der);

tl::expected<CertInfo, std::string> load_cert_info(std::string_view text);
tl::expected<CertInfo, std::string> load_cert_info_pem(std::string_view text);
tl::expected<CertInfo, std::string> load_cert_info_base64(std::string_view text);
tl::expected<CertInfo, std::string> load_cert_info_der(ByteView der);
tl::expected<CertInfo, std::string> build_cert_info(const Certificate& cert, ByteView der,
                                                    std::optional<std::string_view> pem);
// Reads a name's seven attributes.
CertDnInfo read_dn_info(const Name& name);
// The JSON object the HTTP API writes: commonName, organization, organizationUnit, locality, state,
// country, emailAddress, in this order.
nlohmann::ordered_json cert_dn_info_to_json(const CertDnInfo& dn);

tl::expected<Bytes, std::string> parse_certificate_text(std::string_view text);
tl::expected<Bytes, std::string> extract_cert_public_key(std::string_view text);
tl::expected<Sm2PublicKey, std::string> certificate_public_key(const Certificate& cert);
tl::expected<Sm2PublicKey, std::string> read_certificate_public_key(std::string_view text);
tl::expected<std::string, std::string> read_certificate_public_key_pem(std::string_view text);

}  // namespace talv::cert
