/*
 * Converts SM2 keys between key objects and PEM, DER or Base64 text, generates SM2 and RSA key
 * pairs as PEM, and takes public keys out of certificates. The encode and decode functions at the
 * bottom join a DER conversion to the PEM framing and report `KeyCodecError`. The functions built
 * on them turn that error into display text with a prefix naming the failed step. Certificate
 * inputs are first reduced to DER and then share one path to the key. Nothing is kept between
 * calls.
 */
#include "cert/key_text.hpp"

#include <fmt/format.h>

#include "cert/cert_info.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"

namespace talv::cert {
namespace ccrypto = talv::crypto;

namespace {

// The byte container is a template parameter, so the public and private key encoders can each pass
// on whatever type their DER conversion yields.
template <class Bytes>
tl::expected<std::string, KeyCodecError> write_pem(std::string_view label, const Bytes& der,
                                                   codec::LineEnding line_ending) {
    auto pem = codec::pem_encode(label, der, line_ending);
    if (!pem) return tl::unexpected(std::move(pem.error()));
    return std::move(*pem);
}

}  // namespace

tl::expected<std::string, KeyCodecError> encode_sm2_public_key_pem(const Sm2PublicKey& key,
                                                                   codec::LineEnding line_ending) {
    auto der = ccrypto::sm2_public_key_to_spki_der(key);
    if (!der) return tl::unexpected(std::move(der.error()));
    return write_pem("PUBLIC KEY", *der, line_ending);
}

// Undoes `encode_sm2_public_key_pem`: same label, steps reversed. Framing errors and key structure
// errors share one error type, so callers handle both alike.
tl::expected<Sm2PublicKey, KeyCodecError> decode_sm2_public_key_pem(std::string_view text) {
    auto der = codec::pem_decode_expect(text, "PUBLIC KEY");
    if (!der) return tl::unexpected(std::move(der.error()));
    auto key = ccrypto::sm2_public_key_from_spki_der(*der);
    if (!key) return tl::unexpected(std::move(key.error()));
    return std::move(*key);
}

tl::expected<std::string, KeyCodecError> encode_sm2_private_key_pem(const Sm2PrivateKey& key,
                                                                    codec::LineEnding line_ending) {
    auto der = ccrypto::sm2_private_key_to_pkcs8_der(key);
    if (!der) return tl::unexpected(std::move(der.error()));
    return write_pem("PRIVATE KEY", *der, line_ending);
}

// Counterpart of `encode_sm2_private_key_pem`, expecting the PKCS#8 label "PRIVATE KEY" that it
// writes.
tl::expected<Sm2PrivateKey, KeyCodecError> decode_sm2_private_key_pem(std::string_view text) {
    auto der = codec::pem_decode_expect(text, "PRIVATE KEY");
    if (!der) return tl::unexpected(std::move(der.error()));
    auto key = ccrypto::sm2_private_key_from_pkcs8_der(*der);
    if (!key) return tl::unexpected(std::move(key.error()));
    return std::move(*key);
}

// All or nothing: if either half fails to encode, no pair is returned. Both texts use CR LF line
// endings.
tl::expected<KeyPairPem, std::string> generate_sm2_keypair_pem() {
    auto pair = ccrypto::sm2_generate_keypair();
    if (!pair) return tl::unexpected(fmt::format("生成密钥对失败: {}", ccrypto::sm2_error_text(pair.error())));
    auto pub_pem = encode_sm2_public_key_pem(pair->public_key, codec::LineEnding::CrLf);
    if (!pub_pem) return tl::unexpected(fmt::format("公钥转PEM失败: {}", pub_pem.error().description()));
    auto priv_pem = encode_sm2_private_key_pem(pair->private_key, codec::LineEnding::CrLf);
    if (!priv_pem) return tl::unexpected(fmt::format("私钥转PEM失败: {}", priv_pem.error().description()));
    return KeyPairPem{std::move(*pub_pem), std::move(*priv_pem)};
}

// The name is compared exactly, so "SM2" or "sm2 " ends at the unsupported-algorithm error. SM2
// failures carry two prefixes, this one and that of the inner step. The RSA generator already
// delivers PEM, so its texts are moved over without an encoding step here.
tl::expected<KeyPairPem, std::string> generate_keypair_pem(std::string_view algorithm) {
    if (algorithm == "sm2") {
        auto pair = generate_sm2_keypair_pem();
        if (!pair) return tl::unexpected(fmt::format("生成 SM2 密钥对失败: {}", pair.error()));
        return pair;
    }
    if (algorithm == "rsa") {
        auto pair = ccrypto::rsa_generate_keypair();
        if (!pair) return tl::unexpected(fmt::format("生成 RSA 密钥对失败: {}", pair.error()));
        return KeyPairPem{std::move(pair->public_pem), std::move(pair->private_pem)};
    }
    return tl::unexpected(std::string{"不支持的算法"});
}

// Passes the text on as given, while `public_key_from_pem` trims surrounding whitespace first;
// their error prefixes differ as well.
tl::expected<Sm2PublicKey, std::string> read_public_key_pem(std::string_view text) {
    auto key = decode_sm2_public_key_pem(text);
    if (!key) return tl::unexpected(fmt::format("解析公钥PEM失败: {}", key.error().description()));
    return std::move(*key);
}

tl::expected<Sm2PrivateKey, std::string> read_private_key_pem(std::string_view text) {
    auto key = decode_sm2_private_key_pem(text);
    if (!key) return tl::unexpected(fmt::format("解析私钥PEM失败: {}", key.error().description()));
    return std::move(*key);
}

tl::expected<Sm2PublicKey, std::string> public_key_from_pem(std::string_view text) {
    auto key = decode_sm2_public_key_pem(codec::trim_whitespace(text));
    if (!key) return tl::unexpected(fmt::format("PEM 公钥解析失败: {}", key.error().description()));
    return std::move(*key);
}

// Also the last step of `decode_sm2_public_key_base64`, so its prefix appears for Base64 input
// too.
tl::expected<Sm2PublicKey, std::string> public_key_from_spki_der(codec::ByteView der) {
    auto key = ccrypto::sm2_public_key_from_spki_der(der);
    if (!key) return tl::unexpected(fmt::format("DER 公钥解析失败: {}", key.error().description()));
    return std::move(*key);
}

// The prefix tells which layer failed: text that is not Base64 gives "Base64 解码失败", while valid
// Base64 around something other than a key gives "DER 公钥解析失败".
tl::expected<Sm2PublicKey, std::string> decode_sm2_public_key_base64(std::string_view text) {
    auto der = codec::base64_decode(codec::trim_whitespace(text));
    if (!der) return tl::unexpected(fmt::format("Base64 解码失败: {}", der.error().description()));
    return public_key_from_spki_der(*der);
}

// Common end of the PEM and Base64 certificate readers below. Errors from decoding the certificate
// go up unchanged, without a prefix of their own.
tl::expected<Sm2PublicKey, std::string> public_key_from_cert_der(codec::ByteView der) {
    auto cert = decode_certificate(der);
    if (!cert) return tl::unexpected(cert.error());
    return certificate_public_key(*cert);
}

tl::expected<Sm2PublicKey, std::string> public_key_from_cert_pem(std::string_view text) {
    auto read = read_certificate_pem(text);
    if (!read) return tl::unexpected(read.error());
    return public_key_from_cert_der(read->der);
}

tl::expected<Sm2PublicKey, std::string> public_key_from_cert_base64(std::string_view text) {
    auto read = read_certificate_base64(text);
    if (!read) return tl::unexpected(read.error());
    return public_key_from_cert_der(read->der);
}

tl::expected<Sm2PublicKey, std::string> public_key_from_cert_text(std::string_view text) {
    return read_certificate_public_key(text);
}

// Swaps the PEM framing for plain Base64 of the same bytes. The bytes are not decoded as a
// certificate at this step, so success only means that a PEM block could be read.
tl::expected<std::string, std::string> parse_cert_input(std::string_view text) {
    auto block = codec::pem_decode(codec::trim_whitespace(text));
    if (!block) return tl::unexpected(fmt::format("PEM 解析失败: {}", block.error().description()));
    return codec::base64_encode(block->bytes);
}

}  // namespace talv::cert
