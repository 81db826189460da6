/*
 * Pins the exact wording of the library's error messages, so that a change to a text, a separator
 * or the order of the numbers fails here. One test compares display() with literals for four error
 * types, the other sends two errors through operator<< and expects the same wording with nothing
 * added.
 */
#include "crypto/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

using crypto::CryptoError;
using crypto::Pkcs7Error;
using crypto::Sm2Error;
using crypto::Sm4Error;

TEST(CryptoErrors, DisplayTexts) {
    // The error objects are temporaries, so each case owns a copy of the text in a std::string.
    struct Case { std::string shown; const char* expected; };
    const Case cases[] = {
        {Sm2Error::make(Sm2Error::Kind::InvalidUid).display(), "invalid UID: "},
        {Sm2Error::make(Sm2Error::Kind::InvalidParameter, "value exceeds coordinate size").display(),
         "invalid parameter: value exceeds coordinate size"},
        {Sm2Error::make(Sm2Error::Kind::DecryptionFailed).display(), "decryption error"},
        {Sm2Error::make(Sm2Error::Kind::PointNotOnCurve).display(), "point not on curve"},
        {Sm2Error::make(Sm2Error::Kind::PointAtInfinity).display(), "point at infinity"},
        {Sm2Error::make(Sm2Error::Kind::Asn1Decoding, "x").display(), "ASN.1 decoding error: x"},
        {CryptoError::invalid_iteration_count(5, 10000, 16777215).display(),
         "invalid PBKDF2 iteration count: 5, must be between 10000 and 16777215"},
        {CryptoError::invalid_input_length(32, 31).display(), "invalid input length: expected 32, got 31"},
        {CryptoError::output_buffer_too_small(64, 0).display(), "output buffer too small: required 64, available 0"},
        {CryptoError::invalid_salt_length(2000, 1024).display(), "invalid salt length: 2000, maximum allowed is 1024"},
        {CryptoError::invalid_key_length(0).display(), "invalid key length: 0"},
        {CryptoError::invalid_state("finalized").display(), "invalid state: finalized"},
        {Sm4Error{Sm4Error::Kind::InvalidKeyLength, 15}.display(), "SM4: 无效的密钥长度 15"},
        {Sm4Error{Sm4Error::Kind::AuthenticationFailed}.display(), "SM4: 认证失败"},
        {Pkcs7Error{Pkcs7Error::Kind::InvalidDataLength}.display(), "PKCS7: 无效的数据长度"},
        {Pkcs7Error{Pkcs7Error::Kind::InvalidPadding}.display(), "PKCS7: 无效的填充"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong text. With a
    // std::string on one side, contents are compared, not pointers.
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(CryptoErrors, StreamWritesDisplayTextOnly) {
    std::ostringstream out;
    // The '|' shows where the first text ends, so a stray newline or prefix from either operator
    // breaks the match.
    out << CryptoError::invalid_salt_length(65, 64) << '|' << Pkcs7Error{Pkcs7Error::Kind::InvalidPadding};
    EXPECT_EQ(out.str(), "invalid salt length: 65, maximum allowed is 64|PKCS7: 无效的填充");
}
