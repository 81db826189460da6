#pragma once
// The client's own ASN.1 records of X.509 certificates (decoded) and PKCS#10 requests (encoded), on the
// strict DER reader and writer of the codec. Decoding failures name every enclosing field
// ("Certificate.tbs_certificate > TbsCertificate.serial_number: ..."); decoded records own their bytes.

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"

namespace talv::cert {

using codec::Bytes;
using codec::ByteView;
using codec::der::Oid;

struct BitString {
    Bytes bytes;
    std::uint8_t unused_bits = 0;
    friend bool operator==(const BitString&, const BitString&) = default;
};

struct AlgorithmIdentifier {
    Oid algorithm;
    std::optional<Bytes> parameters;  // ANY: the element's whole encoding
    friend bool operator==(const AlgorithmIdentifier&, const AlgorithmIdentifier&) = default;
};

struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    BitString subject_public_key;
    friend bool operator==(const SubjectPublicKeyInfo&, const SubjectPublicKeyInfo&) = default;
};

struct AttributeTypeAndValue {
    Oid type;
    Bytes value;  // ANY: the element's whole encoding
    friend bool operator==(const AttributeTypeAndValue&, const AttributeTypeAndValue&) = default;
};

using RelativeDistinguishedName = std::vector<AttributeTypeAndValue>;  // SET OF

struct Name {
    std::vector<RelativeDistinguishedName> rdns;  // RDNSequence
    friend bool operator==(const Name&, const Name&) = default;
};

struct Validity {
    codec::der::Time not_before;
    codec::der::Time not_after;
};

struct Extension {
    Oid extn_id;
    bool critical = false;
    Bytes extn_value;  // the OCTET STRING's contents
};

struct TbsCertificate {
    std::int64_t version = 0;  // 0 is version 1
    Bytes serial_number;       // INTEGER contents: minimal two's complement, big-endian
    AlgorithmIdentifier signature;
    Name issuer;
    Validity validity;
    Name subject;
    SubjectPublicKeyInfo subject_public_key_info;
    std::optional<BitString> issuer_unique_id;
    std::optional<BitString> subject_unique_id;
    std::vector<Extension> extensions;
};

struct Certificate {
    TbsCertificate tbs_certificate;
    AlgorithmIdentifier signature_algorithm;
    BitString signature_value;
};

// PKCS#10 attribute: a type and a SET OF ANY.
struct Attribute {
    Oid type;
    std::vector<Bytes> values;
};

struct CertificationRequestInfo {
    std::int64_t version = 0;
    Name subject;
    Bytes subject_pk_info;  // ANY: a SubjectPublicKeyInfo's DER, copied unchanged
    std::vector<Attribute> attributes;  // written as implicit [0] SET OF, present even when empty
};

enum class DirectoryStringKind { Teletex, Printable, Universal, Utf8, Bmp };

struct DirectoryString {
    DirectoryStringKind kind{};
    Bytes content;
    // The text for people: each alternative decoded by its own rules, faults replaced (U+FFFD or "?").
    std::string to_text() const;
};

// One certificate from the start of `der`; bytes after it are not examined. Depth budget 128.
tl::expected<Certificate, codec::Error> decode_certificate_der(ByteView der);
tl::expected<SubjectPublicKeyInfo, codec::Error> decode_spki_der(ByteView der);
tl::expected<Bytes, codec::Error> encode_spki_der(const SubjectPublicKeyInfo& spki);
tl::expected<Bytes, codec::Error> encode_request_info_der(const CertificationRequestInfo& info);
// One attribute value (an ANY) read as DirectoryString; the error names "DirectoryString" when no
// alternative matches.
tl::expected<DirectoryString, codec::Error> decode_directory_string(ByteView value);

// Writer parts shared with the request builder.
void write_algorithm_identifier(codec::der::Writer& w, const AlgorithmIdentifier& id);
void write_name(codec::der::Writer& w, const Name& name);

}  // namespace talv::cert
