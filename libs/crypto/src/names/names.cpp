/*
 * Translates between algorithm names, enumerators and object identifiers, and checks IV and key
 * lengths per algorithm. The name tables and the cipher OID list are positional: entry i belongs
 * to the enumerator with value i + 1, and zero is left for a name that is not found. Ciphers can
 * be looked up by identifier in both directions through one list, while the other identifier
 * lookups are one-way switches. Unrecognised input yields a default value, and a failed length
 * check returns a message.
 */
#include "crypto/names.hpp"

#include <fmt/format.h>

#include <array>

namespace crypto {
namespace {

// Linear search for an exact, case-sensitive match. Among the hashes, "SHA256" sits at index 2 and
// becomes value 3, while "sha256" matches nothing and gives zero.
template <typename Enum, std::size_t N>
Enum from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i].size() == name.size() && names[i] == name) return static_cast<Enum>(i + 1);
    return Enum{};
}

// The order carries meaning here and in the tables below: inserting or moving an entry changes the
// enumerator that later names yield, so it must follow the enum's numeric values.
constexpr std::array<std::string_view, 7> kHashNames = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3", "SM3_SM2"};
constexpr std::array<std::string_view, 8> kMacNames = {"HMAC_MD5",    "HMAC_SHA1", "HMAC_SHA256", "HMAC_SHA384",
                                                       "HMAC_SHA512", "HMAC_SM3",  "SM4_MAC",     "SM4_CMAC"};
// Must also keep the order of cipher_oids(): SM4_GCM is entry 12 in both, hence value 13.
constexpr std::array<std::string_view, 13> kCipherNames = {
    "AES128_ECB", "AES128_CBC", "AES128_OFB", "AES128_CFB", "AES256_ECB", "AES256_CBC", "AES256_OFB",
    "AES256_CFB", "SM4_ECB",    "SM4_CBC",    "SM4_OFB",    "SM4_CFB",    "SM4_GCM"};
constexpr std::array<std::string_view, 11> kContentTypeNames = {
    "Data",    "SignedData",    "EnvelopedData",    "SignedAndEnvelopedData", "SM2Data",       "SM2SignedData",
    "SM2EnvelopedData", "SM2SignedAndEnvelopedData", "DigestData", "EncryptedData", "CompressedData"};

// A single arc 0 equals no entry of cipher_oids(), so parse_cipher_algorithm() turns it into
// Unknown.
const ObjectIdentifier kPlaceholder = {0};

const std::array<ObjectIdentifier, 13>& cipher_oids() {
    static const std::array<ObjectIdentifier, 13> oids = {{
        {2, 16, 840, 1, 101, 3, 4, 1, 1},  {2, 16, 840, 1, 101, 3, 4, 1, 2},  {2, 16, 840, 1, 101, 3, 4, 1, 3},
        {2, 16, 840, 1, 101, 3, 4, 1, 4},  {2, 16, 840, 1, 101, 3, 4, 1, 41}, {2, 16, 840, 1, 101, 3, 4, 1, 42},
        {2, 16, 840, 1, 101, 3, 4, 1, 43}, {2, 16, 840, 1, 101, 3, 4, 1, 44}, {1, 2, 156, 10197, 1, 104, 1},
        {1, 2, 156, 10197, 1, 104, 2},     {1, 2, 156, 10197, 1, 104, 3},     {1, 2, 156, 10197, 1, 104, 4},
        {1, 2, 156, 10197, 1, 104, 8},
    }};
    return oids;
}

const ObjectIdentifier kSm2Signature = {1, 2, 156, 10197, 1, 301, 1};
const ObjectIdentifier kSm3 = {1, 2, 156, 10197, 1, 401};
const ObjectIdentifier kSm3Dot1 = {1, 2, 156, 10197, 1, 401, 1};
const ObjectIdentifier kSm3WithSm2 = {1, 2, 156, 10197, 1, 501};
const ObjectIdentifier kRsaEncryption = {1, 2, 840, 113549, 1, 1, 1};
const ObjectIdentifier kSha1WithRsa = {1, 2, 840, 113549, 1, 1, 5};
const ObjectIdentifier kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
const ObjectIdentifier kSha1 = {1, 3, 14, 3, 2, 26};
const ObjectIdentifier kSha256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};

// Unknown is held to the same 16 bytes as the two SM4 MACs, while the HMAC algorithms pass both
// length checks with any length, even zero.
bool requires_16(MacAlgorithm alg) {
    return alg == MacAlgorithm::Unknown || alg == MacAlgorithm::Sm4Mac || alg == MacAlgorithm::Sm4Cmac;
}

}  // namespace

std::string oid_to_string(const ObjectIdentifier& oid) { return fmt::format("{}", fmt::join(oid, ".")); }

HashAlgorithm hash_algorithm_from_name(std::string_view name) { return from_name<HashAlgorithm>(kHashNames, name); }
MacAlgorithm mac_algorithm_from_name(std::string_view name) { return from_name<MacAlgorithm>(kMacNames, name); }
CipherAlgorithm cipher_algorithm_from_name(std::string_view name) {
    return from_name<CipherAlgorithm>(kCipherNames, name);
}
ContentType parse_content_type(std::string_view name) { return from_name<ContentType>(kContentTypeNames, name); }

tl::expected<void, std::string> mac_check_iv_length(MacAlgorithm alg, std::size_t length) {
    if (requires_16(alg) && length != 16) return tl::unexpected(fmt::format("iv len must be {}", 16));
    return {};
}

tl::expected<void, std::string> mac_check_key_length(MacAlgorithm alg, std::size_t length) {
    if (requires_16(alg) && length != 16) return tl::unexpected(fmt::format("key len must be {}", 16));
    return {};
}

// ECB uses no IV, so a length given for it is ignored rather than rejected.
tl::expected<void, std::string> cipher_check_iv_length(CipherAlgorithm alg, std::size_t length) {
    const bool ecb = alg == CipherAlgorithm::Aes128Ecb || alg == CipherAlgorithm::Aes256Ecb ||
                     alg == CipherAlgorithm::Sm4Ecb;
    if (!ecb && length != 16) return tl::unexpected(fmt::format("iv len must be {}", 16));
    return {};
}

tl::expected<void, std::string> cipher_check_key_length(CipherAlgorithm alg, std::size_t length) {
    // The range test relies on the AES-256 enumerators being consecutive, as their names are at
    // indexes 4 to 7. Whatever falls outside it, Unknown included, needs 16 bytes.
    const bool aes256 = alg >= CipherAlgorithm::Aes256Ecb && alg <= CipherAlgorithm::Aes256Cfb;
    const std::size_t required = aes256 ? 32 : 16;
    if (length != required) return tl::unexpected(fmt::format("key len {}, must be {}", length, required));
    return {};
}

// Undoes the + 1 of the name lookup: value 9 reads index 8, SM4_ECB's identifier. Zero and values
// above 13 give the placeholder instead of reading outside the array.
ObjectIdentifier cipher_algorithm_oid(CipherAlgorithm alg) {
    const auto i = static_cast<std::size_t>(alg);
    return i >= 1 && i <= cipher_oids().size() ? cipher_oids()[i - 1] : kPlaceholder;
}

// parse_content_type() accepts names such as "DigestData" that have no case here; their types end
// in the placeholder, so callers can't assume a usable identifier.
ObjectIdentifier content_type_oid(ContentType type) {
    switch (type) {
        case ContentType::Data: return {1, 2, 840, 113549, 1, 7, 1};
        case ContentType::SignedData: return {1, 2, 840, 113549, 1, 7, 2};
        case ContentType::EnvelopedData: return {1, 2, 840, 113549, 1, 7, 3};
        case ContentType::SignedAndEnvelopedData: return {1, 2, 840, 113549, 1, 7, 4};
        case ContentType::Sm2Data: return {1, 2, 156, 10197, 6, 1, 4, 2, 1};
        case ContentType::Sm2SignedData: return {1, 2, 156, 10197, 6, 1, 4, 2, 2};
        case ContentType::Sm2EnvelopedData: return {1, 2, 156, 10197, 6, 1, 4, 2, 3};
        case ContentType::Sm2SignedAndEnvelopedData: return {1, 2, 156, 10197, 6, 1, 4, 2, 4};
        default: return kPlaceholder;
    }
}

// RsaSm3 gets the plain RSA identifier, which names no hash; digest_algorithm_oid() supplies that.
// A kind without a case counts as SM2.
ObjectIdentifier signature_algorithm_oid(SignedDataKind kind) {
    switch (kind) {
        case SignedDataKind::RsaSm3: return kRsaEncryption;
        case SignedDataKind::RsaSha1: return kSha1WithRsa;
        case SignedDataKind::RsaSha256: return kSha256WithRsa;
        default: return kSm2Signature;
    }
}

ObjectIdentifier digest_algorithm_oid(SignedDataKind kind) {
    switch (kind) {
        case SignedDataKind::RsaSha1: return kSha1;
        case SignedDataKind::RsaSha256: return kSha256;
        case SignedDataKind::Sm2Sm3Gm: return kSm3Dot1;
        default: return kSm3;
    }
}

// Unlike in the two lookups above, a kind without a case, such as RsaSm3, gets the placeholder.
ObjectIdentifier signature_scheme_oid(SignedDataKind kind) {
    switch (kind) {
        case SignedDataKind::RsaSha1: return kSha1WithRsa;
        case SignedDataKind::RsaSha256: return kSha256WithRsa;
        case SignedDataKind::Sm2Sm3Gm: return kSm3;
        case SignedDataKind::Sm2Sm3GmScheme: return kSm3WithSm2;
        default: return kPlaceholder;
    }
}

// Compares the full dotted text, so an identifier that is merely a prefix or an extension of a
// listed one gives Unknown.
CipherAlgorithm parse_cipher_algorithm(ObjectIdentifier oid) {
    const std::string dotted = oid_to_string(oid);
    for (std::size_t i = 0; i < cipher_oids().size(); ++i)
        if (oid_to_string(cipher_oids()[i]) == dotted) return static_cast<CipherAlgorithm>(i + 1);
    return CipherAlgorithm::Unknown;
}

}  // namespace crypto
