#pragma once
// The soft SM2 signer and the client's SM2 ASN.1 records: Signature {r, s} and the ciphertext Cipher
// {x, y, c3, c2}, with their DER codecs and the verification operations built on them.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"
#include "crypto/bigint.hpp"
#include "crypto/sm2/signature.hpp"
#include "client_crypto/sm2/p256_ecc_encrypt.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::cert {

using Sm2PublicKey = talv::crypto::Sm2PublicKey;

// r and s as signed big integers, as DER INTEGER carries them; produced non-negative. The record is the
// engine's, as are its codecs.
using Signature = ::crypto::sm2::Signature;

// The ciphertext record and its codecs belong to the SM2 encryption of the client's crypto layer.
using talv::crypto::Cipher;
using talv::crypto::decode_sm2_cipher_der;
using talv::crypto::encode_sm2_cipher_der;

struct SignerError {
    enum class Kind { Key, Signing } kind;
    std::string text;
    // "私钥解析失败: {}" or "签名失败: {}"
    std::string display() const;
};

// The key text (trimmed) is a "PRIVATE KEY" PEM or, failing that, the Base64 of a SEC1 ECPrivateKey DER.
// Without a user ID the default one applies.
tl::expected<Signature, SignerError> sign_sm2_with_private_key(std::string_view private_key,
                                                               const std::optional<std::string>& user_id,
                                                               codec::ByteView message);
tl::expected<std::string, SignerError> encode_signature_base64(const Signature& sig);
tl::expected<std::string, std::string> sign_sm2_base64(codec::ByteView message, std::string_view private_key,
                                                       const std::optional<std::string>& user_id);
// The two halves of sign_sm2_base64, for a key that signs many times: the key text read as above
// (its failure displayed as sign_sm2_base64 displays it), then the signature with the key read.
tl::expected<talv::crypto::Sm2PrivateKey, std::string> read_sm2_signing_key(std::string_view private_key);
tl::expected<std::string, std::string> sign_sm2_base64_with_key(codec::ByteView message,
                                                                const talv::crypto::Sm2PrivateKey& key,
                                                                const std::optional<std::string>& user_id);

// Strict DER; bytes after the SEQUENCE are not examined. Errors name the field ("Signature.r").
tl::expected<codec::Bytes, codec::Error> encode_sm2_signature_der(const Signature& sig);
tl::expected<Signature, codec::Error> decode_sm2_signature_der(codec::ByteView der);

// True, or an error text ("签名解析失败", "签名验证失败", a key reader's text); never false.
tl::expected<bool, std::string> verify_sm2_signature_der(codec::ByteView message, codec::ByteView signature_der,
                                                         const Sm2PublicKey& key);
tl::expected<bool, std::string> verify_sm2_signature_with_cert(codec::ByteView message,
                                                               codec::ByteView signature_der,
                                                               std::string_view certificate);
tl::expected<bool, std::string> verify_sm2_signature_with_pem(codec::ByteView message,
                                                              codec::ByteView signature_der,
                                                              std::string_view public_key_pem);
// Signs a random six-digit challenge with the key and verifies it with the certificate's key.
tl::expected<bool, std::string> check_private_key_matches_cert(std::string_view private_key,
                                                               std::string_view certificate);

}  // namespace talv::cert
