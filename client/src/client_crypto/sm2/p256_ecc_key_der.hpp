#pragma once
// DER and hexadecimal forms of SM2 keys: SubjectPublicKeyInfo (91 bytes), SEC1 ECPrivateKey without
// curve parameters (109 bytes) and PKCS#8 PrivateKeyInfo around it (138 bytes), all with the
// algorithm identifier { id-ecPublicKey, SM2 curve }.
//
// DER operations report the codec's error value. Besides the codec's own failures they raise four:
// the value error naming SEQUENCE (a private key that cannot be used, including d outside
// [1, n − 2]), the value error naming BIT STRING (public-key bits that cannot be used), the
// algorithm-identifier mismatch, and key-data-malformed (a public point that cannot be decoded or is
// off the curve); see the sm2_key_der_error_* functions for their exact values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::crypto {

// A BIT STRING as read: its bytes and its unused-bit count.
struct DerBits {
    codec::Bytes bytes;
    std::uint8_t unused_bits = 0;
};

// SubjectPublicKeyInfo as read; `parameters` is the whole parameters element when present.
struct SubjectPublicKeyInfoRecord {
    codec::der::Oid algorithm;
    std::optional<codec::Bytes> parameters;
    DerBits public_key;
};

// SEC1 ECPrivateKey as read (version 1 is required by the reader); [0] and [1] are optional.
struct EcPrivateKeyRecord {
    codec::SecureBytes private_key;
    std::optional<codec::Bytes> parameters;
    std::optional<DerBits> public_key;
};

// PKCS#8 PrivateKeyInfo as read; `private_key` holds the inner key's encoding.
struct PrivateKeyInfoRecord {
    std::int64_t version = 0;
    codec::der::Oid algorithm;
    std::optional<codec::Bytes> parameters;
    codec::SecureBytes private_key;
};

// The records from DER; strict DER, nothing may follow the outer SEQUENCE.
tl::expected<SubjectPublicKeyInfoRecord, codec::Error> decode_subject_public_key_info(std::span<const std::uint8_t> der);
tl::expected<EcPrivateKeyRecord, codec::Error> decode_ec_private_key(std::span<const std::uint8_t> der);
tl::expected<PrivateKeyInfoRecord, codec::Error> decode_private_key_info(std::span<const std::uint8_t> der);

// The four errors of this module.
codec::Error sm2_key_der_error_sequence();       // BadValue, "invalid SEQUENCE value"
codec::Error sm2_key_der_error_bit_string();     // BadValue, "invalid BIT STRING value"
codec::Error sm2_key_der_error_algorithm();      // UnexpectedTag, "algorithm identifier mismatch"
codec::Error sm2_key_der_error_malformed_key();  // BadValue, "key data malformed"

tl::expected<codec::Bytes, codec::Error> sm2_public_key_to_spki_der(const Sm2PublicKey& key);
// Accepts all three SEC1 point forms; the point must be on the curve. The key has Z = 1.
tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki_der(std::span<const std::uint8_t> der);
tl::expected<Sm2PublicKey, codec::Error> sm2_public_key_from_spki(const SubjectPublicKeyInfoRecord& record);

tl::expected<codec::SecureBytes, codec::Error> sm2_private_key_to_pkcs8_der(const Sm2PrivateKey& key);
tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(const PrivateKeyInfoRecord& record);
tl::expected<Sm2PrivateKey, codec::Error> sm2_private_key_from_pkcs8_der(std::span<const std::uint8_t> der);

tl::expected<codec::SecureBytes, codec::Error> sm2_keypair_to_sec1_der(const Sm2PrivateKey& key);
// The public key of the result is d·G; an embedded public key must decode but is not compared.
tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1_der(std::span<const std::uint8_t> der);
tl::expected<Sm2PrivateKey, codec::Error> sm2_keypair_from_sec1(const EcPrivateKeyRecord& record);

// SEC1 point bytes of a key on the curve; the decoder's kinds, InvalidPublicKey off the curve.
tl::expected<Sm2PublicKey, Sm2ErrorKind> sm2_public_key_from_point_bytes(std::span<const std::uint8_t> bytes);
// Big-endian scalar bytes (only the last 32 count, fewer are padded); InvalidPrivateKey outside [1, n − 2].
tl::expected<Sm2PrivateKey, Sm2ErrorKind> sm2_keypair_from_bytes(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal of the SEC1 point (66 or 130 digits) and of d (64 digits).
std::string sm2_public_key_to_hex(const Sm2PublicKey& key, bool compressed);
std::string sm2_private_key_to_hex(const Sm2PrivateKey& key);
// The hex codec's description, or the point decoder's kind text; the curve equation is not tested.
tl::expected<Sm2PublicKey, std::string> sm2_public_key_from_hex(std::string_view text);
// The hex codec's description, or "invalid private key" for d outside [1, n − 2].
tl::expected<Sm2PrivateKey, std::string> sm2_keypair_from_hex(std::string_view text);

}  // namespace talv::crypto
