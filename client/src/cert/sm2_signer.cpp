/*
 * Signs messages with SM2 private keys given as text and verifies such signatures against a public
 * key, a PEM or a certificate. Signing runs from key text to key to the {r, s} record and, for the
 * text forms, on to DER and Base64; verification runs the other way and ends in
 * verify_sm2_signature_der. Failures travel as SignerError until a text-returning function turns
 * them into a prefixed message with display(). The functions share no state, so a key read once
 * can sign many times. The key check at the end joins both directions in one round trip.
 */
#include "cert/sm2_signer.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "cert/key_text.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "crypto/random.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"

namespace talv::cert {
namespace {

namespace ccrypto = talv::crypto;
using ::crypto::BigInt;

// The kind chosen here decides the prefix that display() puts before the text, so callers pass the
// bare reason.
SignerError key_failure(std::string text) { return SignerError{SignerError::Kind::Key, std::move(text)}; }
SignerError signing_failure(std::string text) { return SignerError{SignerError::Kind::Signing, std::move(text)}; }

// The private key of the signer: "PRIVATE KEY" PEM first, else Base64 of SEC1 DER.
tl::expected<ccrypto::Sm2PrivateKey, SignerError> read_signing_key(std::string_view text) {
    const auto trimmed = codec::trim_whitespace(text);
    // A PEM failure is dropped and the text tried as Base64, so a damaged PEM is reported with the
    // Base64 or SEC1 decoder's error, not the PEM reader's.
    if (auto key = decode_sm2_private_key_pem(trimmed)) return std::move(*key);
    // The key bytes are decoded straight into a SecureBytes, without an ordinary buffer in
    // between. It is sized from the text length first and cut to the count really written before
    // the DER reader sees it.
    codec::SecureBytes der(codec::base64_decoded_length(trimmed));
    auto size = codec::base64_decode_to(trimmed, der);
    if (!size) return tl::unexpected(key_failure(size.error().description()));
    der.resize(*size);
    auto key = ccrypto::sm2_keypair_from_sec1_der(der);
    if (!key) return tl::unexpected(key_failure(key.error().description()));
    return std::move(*key);
}

tl::expected<Signature, SignerError> sign_with_key(const ccrypto::Sm2PrivateKey& key,
                                                  const std::optional<std::string>& user_id, codec::ByteView message) {
    // An absent user ID stays nullopt, which is different from an empty string: that one is passed
    // on as an ID of zero bytes. The span points into user_id and is used for this call alone.
    std::optional<std::span<const std::uint8_t>> id;
    if (user_id) id = codec::bytes_of(*user_id);
    auto sig = ccrypto::sm2_sign(key, id, message);
    if (!sig) return tl::unexpected(signing_failure(std::string(ccrypto::sm2_error_text(sig.error()))));
    return Signature{BigInt::from_bytes(sig->r), BigInt::from_bytes(sig->s)};
}

// Shared tail of both Base64 signing functions, so that a failed signature and a failed encoding
// come out in the same display form whichever way the key was supplied.
tl::expected<std::string, std::string> signature_text(const tl::expected<Signature, SignerError>& sig) {
    if (!sig) return tl::unexpected(sig.error().display());
    auto text = encode_signature_base64(*sig);
    if (!text) return tl::unexpected(text.error().display());
    return std::move(*text);
}

// Six decimal digits, each uniform: 32-bit draws above the last multiple of ten are drawn again.
tl::expected<std::string, std::string> random_challenge() {
    // 2^32 is 4294967296, so the six values from 4294967290 up would give the digits 0 to 5 one
    // extra chance each. Below the limit each digit has exactly 429496729 values.
    constexpr std::uint32_t kLimit = 4294967290u;  // 429496729 * 10
    std::string digits;
    while (digits.size() < 6) {
        std::uint32_t v = 0;
        // The random bytes fill v directly; byte order does not matter, since any arrangement of
        // uniform bytes is uniform.
        if (!::crypto::os_random()(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) {
            // The prefix is written out here because check_private_key_matches_cert returns this
            // text as it is, without going through display().
            return tl::unexpected(std::string{"签名失败: random generator failed"});
        }
        // A rejected draw adds no digit, so the loop runs until six are accepted. Leading zeros
        // stay, as the challenge is text and not a number.
        if (v >= kLimit) continue;
        digits.push_back(static_cast<char>('0' + v % 10));
    }
    return digits;
}


}  // namespace

std::string SignerError::display() const {
    return kind == Kind::Key ? fmt::format("私钥解析失败: {}", text) : fmt::format("签名失败: {}", text);
}

tl::expected<Signature, SignerError> sign_sm2_with_private_key(std::string_view private_key,
                                                               const std::optional<std::string>& user_id,
                                                               codec::ByteView message) {
    auto key = read_signing_key(private_key);
    if (!key) return tl::unexpected(key.error());
    return sign_with_key(*key, user_id, message);
}

tl::expected<std::string, SignerError> encode_signature_base64(const Signature& sig) {
    auto der = encode_sm2_signature_der(sig);
    // An encoding failure counts as Signing, not Key: the key has already been read and used by
    // then.
    if (!der) return tl::unexpected(signing_failure(fmt::format("ASN.1 DER 编码失败: {}", der.error().description())));
    return codec::base64_encode(*der);
}

tl::expected<std::string, std::string> sign_sm2_base64(codec::ByteView message, std::string_view private_key,
                                                       const std::optional<std::string>& user_id) {
    return signature_text(sign_sm2_with_private_key(private_key, user_id, message));
}

// Reads the key once for repeated use with sign_sm2_base64_with_key; the error is already display
// text, so callers add no prefix.
tl::expected<ccrypto::Sm2PrivateKey, std::string> read_sm2_signing_key(std::string_view private_key) {
    auto key = read_signing_key(private_key);
    if (!key) return tl::unexpected(key.error().display());
    return std::move(*key);
}

tl::expected<std::string, std::string> sign_sm2_base64_with_key(codec::ByteView message,
                                                                const ccrypto::Sm2PrivateKey& key,
                                                                const std::optional<std::string>& user_id) {
    return signature_text(sign_with_key(key, user_id, message));
}

tl::expected<codec::Bytes, codec::Error> encode_sm2_signature_der(const Signature& sig) {
    return ::crypto::sm2::signature_record_to_der(sig);
}

tl::expected<Signature, codec::Error> decode_sm2_signature_der(codec::ByteView input) {
    return ::crypto::sm2::signature_record_from_der(input);
}

tl::expected<bool, std::string> verify_sm2_signature_der(codec::ByteView message, codec::ByteView signature_der,
                                                         const Sm2PublicKey& key) {
    auto sig = decode_sm2_signature_der(signature_der);
    // The decoder's description is dropped: callers get one fixed text for every malformed
    // signature and another for every one that does not verify.
    if (!sig) return tl::unexpected(std::string{"签名解析失败"});
    // A negative r or s is no signature, whatever its magnitude would verify as.
    if (sig->r.is_negative() || sig->s.is_negative()) return tl::unexpected(std::string{"签名验证失败"});
    // The verifier takes unsigned bytes, and magnitude_bytes() drops the sign, which is why the
    // sign test has to come first. Without it, -r would be checked as r.
    const auto r = sig->r.magnitude_bytes();
    const auto s = sig->s.magnitude_bytes();
    // No user ID is given here, matching the nullopt that check_private_key_matches_cert signs
    // with. A mismatch is returned as an error, so callers test whether a value is present.
    if (!ccrypto::sm2_verify(key, std::nullopt, message, r, s)) return tl::unexpected(std::string{"签名验证失败"});
    return true;
}

tl::expected<bool, std::string> verify_sm2_signature_with_cert(codec::ByteView message,
                                                               codec::ByteView signature_der,
                                                               std::string_view certificate) {
    // The certificate reader's text is passed on unchanged, whereas the PEM variant below adds its
    // own prefix to a codec error.
    auto key = public_key_from_cert_text(certificate);
    if (!key) return tl::unexpected(key.error());
    return verify_sm2_signature_der(message, signature_der, *key);
}

tl::expected<bool, std::string> verify_sm2_signature_with_pem(codec::ByteView message,
                                                              codec::ByteView signature_der,
                                                              std::string_view public_key_pem) {
    auto key = decode_sm2_public_key_pem(codec::trim_whitespace(public_key_pem));
    if (!key) return tl::unexpected(fmt::format("公钥解析失败: {}", key.error().description()));
    return verify_sm2_signature_der(message, signature_der, *key);
}

tl::expected<bool, std::string> check_private_key_matches_cert(std::string_view private_key,
                                                               std::string_view certificate) {
    // A new challenge for each check means that the signature has to be made now with the given
    // key. Its digits are both the signed and the verified message, so the string must stay
    // unchanged until the last line.
    auto challenge = random_challenge();
    if (!challenge) return tl::unexpected(challenge.error());
    auto sig = sign_sm2_with_private_key(private_key, std::nullopt, codec::bytes_of(*challenge));
    if (!sig) return tl::unexpected(sig.error().display());
    // The signature goes through Base64 and DER and back, so the check covers the same encoding
    // that sign_sm2_base64 hands out.
    auto text = encode_signature_base64(*sig);
    if (!text) return tl::unexpected(text.error().display());
    auto der = codec::base64_decode(*text);
    if (!der) return tl::unexpected(std::string{"签名 Base64 解码失败"});
    // The certificate is read after signing, so when both inputs are bad the private key's error
    // is the one reported.
    auto key = public_key_from_cert_text(certificate);
    if (!key) return tl::unexpected(key.error());
    return verify_sm2_signature_der(codec::bytes_of(*challenge), *der, *key);
}

}  // namespace talv::cert
