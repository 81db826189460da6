#pragma once
// X.509 certificate records (decoded) and their writer parts, on the strict DER reader and writer.
// Decoding failures name every enclosing field ("Certificate.tbs_certificate > TbsCertificate.serial_number:
// ..."); decoded records own their bytes. Both programs read certificates through this one decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"

namespace codec::x509 {

using der::Oid;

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
    der::Time not_before;
    der::Time not_after;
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

enum class DirectoryStringKind { Teletex, Printable, Universal, Utf8, Bmp };

struct DirectoryString {
    DirectoryStringKind kind{};
    Bytes content;
    // The text for people: each alternative decoded by its own rules, faults replaced (U+FFFD or "?").
    std::string to_text() const;
};

// One certificate from the start of `der`; bytes after it are not examined. Depth budget 128.
tl::expected<Certificate, Error> decode_certificate_der(ByteView der);
tl::expected<SubjectPublicKeyInfo, Error> decode_spki_der(ByteView der);
tl::expected<Bytes, Error> encode_spki_der(const SubjectPublicKeyInfo& spki);
// One attribute value (an ANY) read as DirectoryString; the error names "DirectoryString" when no
// alternative matches.
tl::expected<DirectoryString, Error> decode_directory_string(ByteView value);

// Writer parts shared with the records built around certificates (requests, signed data).
void write_algorithm_identifier(der::Writer& w, const AlgorithmIdentifier& id);
void write_name(der::Writer& w, const Name& name);

}  // namespace codec::x509
