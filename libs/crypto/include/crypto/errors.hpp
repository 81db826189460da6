#pragma once
// The four error families of the cryptography library. A caller tells them apart by the family
// (which follows from the operation called) and then by the kind; the texts are for people and logs.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>

namespace crypto {

struct Sm2Error {
    enum class Kind {
        InvalidPrivateKey,
        InvalidPublicKey,
        InvalidSignature,
        InvalidCiphertext,
        DecryptionFailed,
        KeyExchange,
        InvalidCurveParameters,
        InvalidScalar,
        PointNotOnCurve,
        PointAtInfinity,
        Asn1Encoding,
        Asn1Decoding,
        InvalidUid,
        RandomGeneration,
        Internal,
        UnsupportedEncoding,
        InvalidParameter,
    };
    Kind kind;
    std::string detail;  // empty for DecryptionFailed, PointNotOnCurve, PointAtInfinity

    static Sm2Error make(Kind kind, std::string detail = {}) { return Sm2Error{kind, std::move(detail)}; }
    // One line: the kind's fixed prefix followed by the detail, e.g. "invalid UID: too long".
    std::string display() const;
    friend bool operator==(const Sm2Error&, const Sm2Error&) = default;
};

struct CryptoError {
    enum class Kind {
        InvalidInputLength,    // a = expected, b = actual
        OutputBufferTooSmall,  // a = required, b = available
        InvalidIterationCount, // a = count, b = min, c = max
        InvalidSaltLength,     // a = length, b = max
        InvalidKeyLength,      // a = length
        InvalidState,          // text
        Computation,           // text
    };
    Kind kind;
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t c = 0;
    std::string text;

    static CryptoError invalid_input_length(std::size_t expected, std::size_t actual) {
        return {Kind::InvalidInputLength, expected, actual, 0, {}};
    }
    static CryptoError output_buffer_too_small(std::size_t required, std::size_t available) {
        return {Kind::OutputBufferTooSmall, required, available, 0, {}};
    }
    static CryptoError invalid_iteration_count(std::size_t count, std::size_t min, std::size_t max) {
        return {Kind::InvalidIterationCount, count, min, max, {}};
    }
    static CryptoError invalid_salt_length(std::size_t length, std::size_t max) {
        return {Kind::InvalidSaltLength, length, max, 0, {}};
    }
    static CryptoError invalid_key_length(std::size_t length) { return {Kind::InvalidKeyLength, length, 0, 0, {}}; }
    static CryptoError invalid_state(std::string text) { return {Kind::InvalidState, 0, 0, 0, std::move(text)}; }
    static CryptoError computation(std::string text) { return {Kind::Computation, 0, 0, 0, std::move(text)}; }

    std::string display() const;
    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

struct Sm4Error {
    enum class Kind {
        InvalidKeyLength,  // key_length holds the length given
        BlockSizeMismatch,
        InvalidIvLength,
        PaddingError,
        DecryptionFailed,
        AuthenticationFailed,
        InvalidTagSize,
    };
    Kind kind;
    std::size_t key_length = 0;

    std::string display() const;
    friend bool operator==(const Sm4Error&, const Sm4Error&) = default;
};

struct Pkcs7Error {
    enum class Kind { InvalidDataLength, InvalidPadding };
    Kind kind;

    std::string display() const;
    friend bool operator==(const Pkcs7Error&, const Pkcs7Error&) = default;
};

// Each writes the display text to the stream and nothing else; a failing stream keeps its error state.
std::ostream& operator<<(std::ostream& out, const Sm2Error& error);
std::ostream& operator<<(std::ostream& out, const CryptoError& error);
std::ostream& operator<<(std::ostream& out, const Sm4Error& error);
std::ostream& operator<<(std::ostream& out, const Pkcs7Error& error);

}  // namespace crypto
