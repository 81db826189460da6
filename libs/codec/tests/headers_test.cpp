/*
 * Includes five codec headers in one translation unit, so a conflict between them stops the build,
 * and checks the text of an error with two context levels and an offset.
 */
#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "codec/hex.hpp"
#include "codec/pem.hpp"

TEST(CodecError, DescriptionNamesContextOutermostFirstAndOffset) {
    auto error = codec::Error::make(codec::ErrorKind::NonMinimalInteger, "INTEGER not minimally encoded", 15);
    error.in("TbsCertificate.serial_number").in("Certificate.tbs_certificate");
    EXPECT_EQ(error.description(),
              "Certificate.tbs_certificate > TbsCertificate.serial_number: INTEGER not minimally encoded at offset 15");
    EXPECT_EQ(codec::Error::make(codec::ErrorKind::InvalidLength, "odd length").description(), "odd length");
}
