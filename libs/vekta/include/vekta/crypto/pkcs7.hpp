#pragma once
// PKCS#7 signed data and encrypted data as the library offers them (no operation of the sidecar calls
// them yet): the wrapper records with their DER decoders and encoders, reading a signed message into its
// content, signature, kind and signer key, building one from a certificate and a signature, the same for
// encrypted data, and an SM4 key paired with an IV.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "crypto/errors.hpp"
#include "crypto/sm4.hpp"
#include "vekta/crypto/certificate.hpp"
#include "vekta/crypto/cms.hpp"

namespace vekta {

struct EncapsulatedContentInfo {
    codec::der::Oid content_type;
    std::optional<codec::Bytes> content;  // [0] EXPLICIT OCTET STRING
};

struct SignedData {
    std::int64_t version = 0;
    std::vector<cms::AlgorithmIdentifier> digest_algorithms;
    EncapsulatedContentInfo encap_content_info;
    std::optional<std::vector<codec::Bytes>> certificates;  // [0] IMPLICIT, certificate choices as raw DER
    std::optional<std::vector<codec::Bytes>> crls;          // [1] IMPLICIT
    std::vector<cms::SignerInfo> signer_infos;
};

struct SignedDataContentInfo {
    codec::der::Oid content_type;
    SignedData content;  // [0] EXPLICIT
};

struct EncryptedContentInfo {
    codec::der::Oid content_type;
    cms::AlgorithmIdentifier content_encryption_algorithm;
    std::optional<codec::Bytes> encrypted_content;  // [0] IMPLICIT
};

struct EncryptedData {
    std::int64_t version = 0;
    EncryptedContentInfo encrypted_content_info;
    std::optional<codec::Bytes> unprotected_attrs;  // [1] IMPLICIT, the element whole
};

struct EncryptedDataInfo {
    codec::der::Oid content_type;
    std::optional<EncryptedData> content;  // [0] EXPLICIT
};

tl::expected<SignedDataContentInfo, codec::Error> decode_signed_data_content_info(codec::ByteView der);
tl::expected<codec::Bytes, codec::Error> encode_signed_data_content_info(const SignedDataContentInfo& info);
tl::expected<EncryptedDataInfo, codec::Error> decode_encrypted_data_info(codec::ByteView der);
tl::expected<codec::Bytes, codec::Error> encode_encrypted_data_info(const EncryptedDataInfo& info);

// The kinds of signed message (the values of crypto::SignedDataKind, 0 to 5).
struct SignedDataParts {
    codec::Bytes content;     // the encapsulated octets, empty when absent
    codec::Bytes signature;   // the signer's signature octets, not verified here
    std::uint8_t kind = 0;
    codec::Bytes public_key;  // RSA: the key bit string's bytes; otherwise the SubjectPublicKeyInfo DER
};

struct EncryptedDataParts {
    codec::Bytes parameters;  // the raw DER of the content-encryption algorithm's parameters
    codec::der::Oid algorithm;
    codec::Bytes encrypted_content;
};

// The first signer whose certificate is present and whose algorithms are known gives the result; the
// certificate is found by serial number alone (the issuer is not compared).
tl::expected<SignedDataParts, MessageError> parse_signed_data(codec::ByteView der);
tl::expected<codec::Bytes, MessageError> build_signed_data(std::uint8_t kind, codec::ByteView certificate,
                                                           codec::ByteView content, codec::ByteView signature);
tl::expected<EncryptedDataParts, MessageError> parse_encrypted_data(codec::ByteView der);
tl::expected<codec::Bytes, MessageError> build_encrypted_data(bool sm2, const codec::der::Oid& algorithm,
                                                              codec::ByteView parameters,
                                                              codec::ByteView encrypted_content);

// An SM4 key schedule with its 16-byte IV; another IV length is Sm4Error InvalidIvLength.
struct Sm4WithIv {
    crypto::Sm4Key key;
    std::array<std::uint8_t, 16> iv{};
};
tl::expected<Sm4WithIv, crypto::Sm4Error> sm4_with_iv(const crypto::Sm4Key& key, codec::ByteView iv);
tl::expected<void, crypto::Sm4Error> sm4_set_iv(Sm4WithIv& state, codec::ByteView iv);

}  // namespace vekta
