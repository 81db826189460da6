/*
 * Checks how a codec::Error gathers context on its way outwards, how that context is rendered as
 * text, and how with_context treats a successful and a failed result.
 */
#include <gtest/gtest.h>

#include "codec/error.hpp"

namespace {

TEST(CodecError, DescriptionNamesContextOutermostFirstAndOffset) {
    auto error = codec::Error::make(codec::ErrorKind::NonMinimalInteger, "INTEGER has a redundant leading octet", 15);
    // Each call adds an outer level, so the name added last is printed first.
    error.in("TbsCertificate.serial_number").in("Certificate.tbs_certificate");
    EXPECT_EQ(error.description(),
              "Certificate.tbs_certificate > TbsCertificate.serial_number: INTEGER has a redundant leading octet at "
              "offset 15");
    // With neither context nor offset the text is the bare message, without separators.
    EXPECT_EQ(codec::Error::make(codec::ErrorKind::InvalidLength, "odd length").description(), "odd length");
}

TEST(CodecError, WithContextLeavesSuccessAlone) {
    tl::expected<int, codec::Error> ok = 7;
    EXPECT_EQ(codec::with_context(std::move(ok), "Signature.r").value(), 7);
    tl::expected<int, codec::Error> bad = tl::unexpected(codec::Error::make(codec::ErrorKind::Truncated, "cut"));
    auto wrapped = codec::with_context(std::move(bad), "Signature.r");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().context, std::vector<std::string>{"Signature.r"});
}

}  // namespace
