#pragma once
// Key texts: SM2 keys to and from "PUBLIC KEY" / "PRIVATE KEY" PEM, soft key-pair generation as PEM
// texts, and the readers that take a public key out of a SubjectPublicKeyInfo, a Base64 text or a
// certificate. Errors are Chinese texts: a fixed prefix around the inner decoder's description.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"
#include "codec/pem.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::cert {

using Sm2PublicKey = talv::crypto::Sm2PublicKey;
using Sm2PrivateKey = talv::crypto::Sm2PrivateKey;

struct KeyPairPem {
    std::string public_key;   // "PUBLIC KEY" PEM
    std::string private_key;  // "PRIVATE KEY" PEM
};

// What the four SM2 PEM codecs fail with: the PEM reader's error (label, boundaries, Base64) or the
// key decoder's, both codec errors.
using KeyCodecError = codec::Error;

// "sm2" or "rsa" exactly; anything else "不支持的算法". CPU-heavy: callers run it on the blocking pool.
tl::expected<KeyPairPem, std::string> generate_keypair_pem(std::string_view algorithm);
tl::expected<KeyPairPem, std::string> generate_sm2_keypair_pem();

tl::expected<std::string, KeyCodecError> encode_sm2_public_key_pem(const Sm2PublicKey& key,
                                                                   codec::LineEnding line_ending);
tl::expected<Sm2PublicKey, KeyCodecError> decode_sm2_public_key_pem(std::string_view text);
tl::expected<std::string, KeyCodecError> encode_sm2_private_key_pem(const Sm2PrivateKey& key,
                                                                    codec::LineEnding line_ending);
tl::expected<Sm2PrivateKey, KeyCodecError> decode_sm2_private_key_pem(std::string_view text);

tl::expected<Sm2PublicKey, std::string> read_public_key_pem(std::string_view text);
tl::expected<Sm2PrivateKey, std::string> read_private_key_pem(std::string_view text);
tl::expected<Sm2PublicKey, std::string> public_key_from_pem(std::string_view text);
tl::expected<Sm2PublicKey, std::string> public_key_from_spki_der(codec::ByteView der);
tl::expected<Sm2PublicKey, std::string> decode_sm2_public_key_base64(std::string_view text);
tl::expected<Sm2PublicKey, std::string> public_key_from_cert_der(codec::ByteView der);
tl::expected<Sm2PublicKey, std::string> public_key_from_cert_pem(std::string_view text);
tl::expected<Sm2PublicKey, std::string> public_key_from_cert_base64(std::string_view text);
// PEM when the trimmed text contains "BEGIN CERTIFICATE", else Base64.
tl::expected<Sm2PublicKey, std::string> public_key_from_cert_text(std::string_view text);
// The first PEM block of any label, as Base64 of its contents. Non-PEM text: "PEM 解析失败: {}".
tl::expected<std::string, std::string> parse_cert_input(std::string_view text);

}  // namespace talv::cert
