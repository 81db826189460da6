#pragma once
// The SM2 envelope a certificate authority sends with an encryption key pair: a ContentInfo holding a
// SignedAndEnvelopedData whose first recipient carries the SM4 session key as an ECCCIPHERBLOB and whose
// encrypted content is the private key under SM4-ECB. Only what the import needs is checked.

#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "vekta/crypto/certificate.hpp"
#include "vekta/crypto/cms.hpp"

namespace vekta {

struct EncryptedContentInfoExt {
    codec::der::Oid content_type;
    cms::AlgorithmIdentifier content_encryption_algorithm;
    std::optional<codec::Bytes> encrypted_content;  // [0] IMPLICIT
    std::optional<codec::Bytes> shared_info;        // [1] IMPLICIT
    std::optional<codec::Bytes> shared_info2;       // [2] IMPLICIT
};

struct SignedAndEnvelopedData {
    std::int64_t version = 0;
    std::vector<cms::KeyTransRecipientInfo> recipient_infos;  // in encoded order
    std::vector<cms::AlgorithmIdentifier> digest_algorithms;
    EncryptedContentInfoExt encrypted_content_info;
    std::optional<std::vector<codec::Bytes>> certificates;  // [0] IMPLICIT, elements as raw DER
    std::optional<std::vector<codec::Bytes>> crls;          // [1] IMPLICIT
    std::vector<cms::SignerInfo> signer_infos;
};

struct EnvelopeContentInfo {
    codec::der::Oid content_type;
    std::optional<SignedAndEnvelopedData> content;  // [0] EXPLICIT
};

tl::expected<EnvelopeContentInfo, codec::Error> decode_envelope_content_info(codec::ByteView der);
tl::expected<SignedAndEnvelopedData, codec::Error> decode_signed_and_enveloped_data(codec::der::Reader& reader);

// What the import takes from an envelope.
struct Sm2EnvelopeParts {
    codec::Bytes encrypted_key;      // an ECCCIPHERBLOB, at least 164 bytes
    codec::Bytes encrypted_content;  // a non-zero multiple of 16 bytes
};

// The first recipient's key and the SM4 content, after the checks of the envelope's form (content
// type 1.2.156.10197.6.1.4.2.4 or 1.2.840.113549.1.7.4, SM4 content encryption).
tl::expected<Sm2EnvelopeParts, MessageError> parse_sm2_envelope(codec::ByteView der);

}  // namespace vekta
