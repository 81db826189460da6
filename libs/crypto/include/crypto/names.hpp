#pragma once
// Vocabularies of algorithm and content-type names: enumerations held in one byte, with their text
// names and ASN.1 object identifiers. Value 0 is the unrecognised value that the parsers return.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// An object identifier as its arcs. The single arc 0 stands for "no identifier".
using ObjectIdentifier = std::vector<std::uint32_t>;
// Dotted decimal, e.g. "1.2.156.10197.1.104.8".
std::string oid_to_string(const ObjectIdentifier& oid);

enum class HashAlgorithm : std::uint8_t { Unknown, Md5, Sha1, Sha256, Sha384, Sha512, Sm3, Sm3Sm2 };

enum class MacAlgorithm : std::uint8_t {
    Unknown, HmacMd5, HmacSha1, HmacSha256, HmacSha384, HmacSha512, HmacSm3, Sm4Mac, Sm4Cmac
};

enum class CipherAlgorithm : std::uint8_t {
    Unknown,
    Aes128Ecb, Aes128Cbc, Aes128Ofb, Aes128Cfb,
    Aes256Ecb, Aes256Cbc, Aes256Ofb, Aes256Cfb,
    Sm4Ecb, Sm4Cbc, Sm4Ofb, Sm4Cfb, Sm4Gcm,
};

enum class ContentType : std::uint8_t {
    Unknown,
    Data, SignedData, EnvelopedData, SignedAndEnvelopedData,
    Sm2Data, Sm2SignedData, Sm2EnvelopedData, Sm2SignedAndEnvelopedData,
    DigestData, EncryptedData, CompressedData,
};

// The six kinds of signed-data message, by their signature and digest algorithms.
enum class SignedDataKind : std::uint8_t {
    Sm2Sm3,          // SM2 signature, SM3 digest, PKCS#7 content types
    RsaSm3,          // RSA encryption, SM3 digest
    RsaSha1,         // SHA-1 with RSA
    RsaSha256,       // SHA-256 with RSA
    Sm2Sm3Gm,        // SM2 signature, SM3 (.1 form), GM/T 0010 content types
    Sm2Sm3GmScheme,  // SM2 signature, SM3, SM3-with-SM2 scheme, GM/T 0010 content types
};

// Exact, case-sensitive names ("SM3", "HMAC_SM3", "SM4_GCM", "SM2EnvelopedData"); anything else is Unknown.
HashAlgorithm hash_algorithm_from_name(std::string_view name);
MacAlgorithm mac_algorithm_from_name(std::string_view name);
CipherAlgorithm cipher_algorithm_from_name(std::string_view name);
ContentType parse_content_type(std::string_view name);

// Length checks; the error is the message text ("iv len must be 16", "key len 16, must be 32").
tl::expected<void, std::string> mac_check_iv_length(MacAlgorithm alg, std::size_t length);
tl::expected<void, std::string> mac_check_key_length(MacAlgorithm alg, std::size_t length);
tl::expected<void, std::string> cipher_check_iv_length(CipherAlgorithm alg, std::size_t length);
tl::expected<void, std::string> cipher_check_key_length(CipherAlgorithm alg, std::size_t length);

// Identifier mappings; values without one give the placeholder {0}.
ObjectIdentifier cipher_algorithm_oid(CipherAlgorithm alg);
ObjectIdentifier content_type_oid(ContentType type);
ObjectIdentifier signature_algorithm_oid(SignedDataKind kind);
ObjectIdentifier digest_algorithm_oid(SignedDataKind kind);
ObjectIdentifier signature_scheme_oid(SignedDataKind kind);

// The cipher whose identifier oid is, else Unknown.
CipherAlgorithm parse_cipher_algorithm(ObjectIdentifier oid);

}  // namespace crypto
