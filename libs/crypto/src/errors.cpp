/*
 * Turns the library's error values into one-line messages. Each display() picks a text by the
 * error's kind and fills in whatever data that kind carries, and the stream operators print that
 * same text, so logs and callers of display() agree. The SM2 and general errors read in English,
 * the SM4 and PKCS7 ones in Chinese.
 */
#include "crypto/errors.hpp"

#include <fmt/format.h>

#include <ostream>

namespace crypto {

// Decryption failure and the two point errors have fixed texts: a detail set on them is not shown.
std::string Sm2Error::display() const {
    using K = Kind;
    switch (kind) {
        case K::InvalidPrivateKey: return "invalid private key: " + detail;
        case K::InvalidPublicKey: return "invalid public key: " + detail;
        case K::InvalidSignature: return "invalid signature: " + detail;
        case K::InvalidCiphertext: return "invalid ciphertext: " + detail;
        case K::DecryptionFailed: return "decryption error";
        case K::KeyExchange: return "key exchange error: " + detail;
        case K::InvalidCurveParameters: return "invalid curve parameters: " + detail;
        case K::InvalidScalar: return "invalid scalar: " + detail;
        case K::PointNotOnCurve: return "point not on curve";
        case K::PointAtInfinity: return "point at infinity";
        case K::Asn1Encoding: return "ASN.1 encoding error: " + detail;
        case K::Asn1Decoding: return "ASN.1 decoding error: " + detail;
        case K::InvalidUid: return "invalid UID: " + detail;
        case K::RandomGeneration: return "random number generation failed: " + detail;
        case K::Internal: return "internal error: " + detail;
        case K::UnsupportedEncoding: return "unsupported encoding format: " + detail;
        case K::InvalidParameter: return "invalid parameter: " + detail;
    }
    // Reached only by a kind outside the cases above. With no default label in the switch, a
    // compiler that checks enum switches can point out a kind left without a text.
    return "internal error: " + detail;
}

// The meaning of a, b and c depends on the kind, so whoever fills them must keep the order used
// here. The input length takes the expected size first, while the salt length takes the actual
// size first and then the limit.
std::string CryptoError::display() const {
    using K = Kind;
    switch (kind) {
        case K::InvalidInputLength: return fmt::format("invalid input length: expected {}, got {}", a, b);
        case K::OutputBufferTooSmall: return fmt::format("output buffer too small: required {}, available {}", a, b);
        case K::InvalidIterationCount:
            // The rejected count comes first, then the bounds: 5000, 10000 and 16777215 print as
            // "5000, must be between 10000 and 16777215".
            return fmt::format("invalid PBKDF2 iteration count: {}, must be between {} and {}", a, b, c);
        case K::InvalidSaltLength: return fmt::format("invalid salt length: {}, maximum allowed is {}", a, b);
        case K::InvalidKeyLength: return fmt::format("invalid key length: {}", a);
        case K::InvalidState: return "invalid state: " + text;
        case K::Computation: return "computation error: " + text;
    }
    return "computation error: " + text;
}

std::string Sm4Error::display() const {
    using K = Kind;
    switch (kind) {
        // The one SM4 text that carries a number; the others are fixed, whatever key_length holds.
        case K::InvalidKeyLength: return fmt::format("SM4: 无效的密钥长度 {}", key_length);
        case K::BlockSizeMismatch: return "SM4: 块大小不匹配";
        case K::InvalidIvLength: return "SM4: IV 长度错误";
        case K::PaddingError: return "SM4: 填充错误";
        case K::DecryptionFailed: return "SM4: 解密失败";
        case K::AuthenticationFailed: return "SM4: 认证失败";
        case K::InvalidTagSize: return "SM4: 无效的标签大小";
    }
    return "SM4: 解密失败";
}

std::string Pkcs7Error::display() const {
    // Every kind other than InvalidDataLength reads as invalid padding, so a new kind needs its
    // own branch here.
    return kind == Kind::InvalidDataLength ? "PKCS7: 无效的数据长度" : "PKCS7: 无效的填充";
}

std::ostream& operator<<(std::ostream& out, const Sm2Error& error) { return out << error.display(); }
std::ostream& operator<<(std::ostream& out, const CryptoError& error) { return out << error.display(); }
std::ostream& operator<<(std::ostream& out, const Sm4Error& error) { return out << error.display(); }
std::ostream& operator<<(std::ostream& out, const Pkcs7Error& error) { return out << error.display(); }

}  // namespace crypto
