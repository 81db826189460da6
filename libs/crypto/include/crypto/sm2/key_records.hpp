#pragma once
// The DER records of SM2 keys as the codec reads and writes them, before anything they hold is judged:
// SubjectPublicKeyInfo, SEC1 ECPrivateKey and PKCS#8 PrivateKeyInfo, with the SM2 algorithm identifier
// { id-ecPublicKey, SM2 curve }. The library's key decoders and a program's own key layer both read and
// write through these and apply their own acceptance rules. Views point into the input.

#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"

namespace crypto::sm2::key_records {

const codec::der::Oid& ec_public_key_oid();  // 1.2.840.10045.2.1
const codec::der::Oid& sm2_curve_oid();      // 1.2.156.10197.1.301

struct AlgorithmIdentifier {
    codec::der::Oid algorithm;
    std::optional<codec::der::Tlv> parameters;  // the element whole, when present
};

// Whether the parameters name the SM2 curve: present, an OBJECT IDENTIFIER, and the right one.
enum class CurveCheck { Sm2, Missing, NotAnOid, OtherCurve };
CurveCheck check_curve(const AlgorithmIdentifier& algorithm);

struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    codec::der::BitStringView subject_public_key;
};

struct EcPrivateKey {
    codec::ByteView version;  // INTEGER contents
    codec::ByteView private_key;
    std::optional<codec::der::Tlv> parameters;  // [0], never examined here
    std::optional<codec::der::BitStringView> public_key;  // inside [1]
};

struct PrivateKeyInfo {
    codec::ByteView version;  // INTEGER contents
    AlgorithmIdentifier algorithm;
    codec::ByteView private_key;  // the inner key's encoding
    // [0] attributes and [1] public key are read past and not kept.
};

// Each reads one record from the start of `der`; `trailing` says whether bytes after it are refused.
// The codec's errors name the field where reading stopped ("SubjectPublicKeyInfo.algorithm" …).
tl::expected<SubjectPublicKeyInfo, codec::Error> read_subject_public_key_info(
    codec::ByteView der, codec::der::TrailingData trailing = codec::der::TrailingData::Ignore);
tl::expected<EcPrivateKey, codec::Error> read_ec_private_key(
    codec::ByteView der, codec::der::TrailingData trailing = codec::der::TrailingData::Ignore);
tl::expected<PrivateKeyInfo, codec::Error> read_private_key_info(
    codec::ByteView der, codec::der::TrailingData trailing = codec::der::TrailingData::Ignore);

// SubjectPublicKeyInfo with the SM2 algorithm identifier around a SEC1 point (91 bytes for 65).
tl::expected<codec::Bytes, codec::Error> write_subject_public_key_info(codec::ByteView point);
// ECPrivateKey { 1, d, [1] point } without curve parameters (109 bytes for 32 and 65).
tl::expected<codec::SecureBytes, codec::Error> write_ec_private_key(codec::ByteView d, codec::ByteView point);
// PrivateKeyInfo { 0, SM2 algorithm identifier, the ECPrivateKey's encoding } (138 bytes for 109).
tl::expected<codec::SecureBytes, codec::Error> write_private_key_info(codec::ByteView ec_private_key);

}  // namespace crypto::sm2::key_records
