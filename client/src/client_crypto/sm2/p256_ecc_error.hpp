#pragma once
// The error value of the client's SM2 engine: one byte whose value is the kind's index. The texts
// are fixed English messages that callers embed into their own (the odd spellings are part of them).

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace talv::crypto {

enum class Sm2ErrorKind : std::uint8_t {
    PointNotOnCurve = 0,
    FieldSqrt = 1,
    InvalidDer = 2,
    InvalidPublicKey = 3,
    InvalidPrivateKey = 4,
    ZeroNoInversion = 5,
    InfinitePoint = 6,
    InvalidJacobianPoint = 7,
    CheckPoint = 8,
    ZeroVector = 9,
    HashMismatch = 10,
    IdTooLong = 11,
    ZeroNoInversionInField = 12,
    FieldElemLength = 13,
    ZeroSignature = 14,
    DigestLength = 15,
    InvalidSignatureDigest = 16,
    InvalidSecretKey = 17,
    KdfHash = 18,
    InvalidCiphertext = 19,
    InvalidInputLength = 20,
};

// The display text of a kind, without prefix.
std::string_view sm2_error_text(Sm2ErrorKind kind);
std::ostream& operator<<(std::ostream& out, Sm2ErrorKind kind);

}  // namespace talv::crypto
