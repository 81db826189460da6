// Run under memcheck (see talv_memcheck_test): the scalar's bytes inside a decrypted envelope's private
// key record are marked undefined, so any branch or memory index that depends on them (on the leading
// zero of a 33-byte scalar as on d itself) is reported and fails the run.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include "testing/sm2_envelope.hpp"
#include "vekta/skf/envelope.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
// EnvelopeEccPrivateKey { 1, octets } whose octets hold the scalar as an INTEGER's TLV.
Bytes record_of(const Bytes& scalar) {
    Bytes tlv(2 + scalar.size());
    tlv[0] = 0x02;
    tlv[1] = static_cast<std::uint8_t>(scalar.size());
    std::copy(scalar.begin(), scalar.end(), tlv.begin() + 2);
    return talv::testing::envelope_private_key_record(1, tlv);
}

TEST(EnvelopeKeyMemcheck, ScalarDecidesNoBranchAndNoIndex) {
    const Bytes d = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3, 0x8A, 0xC6, 0xD3, 0x9F, 0x95,
                     0x88, 0x93, 0x93, 0x69, 0x28, 0x60, 0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};
    Bytes short_d = d;
    short_d[0] = 0;  // one leading zero byte
    const Bytes n_minus_1 = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
    struct Case {
        const char* name;
        Bytes scalar;  // the TLV's content, all of it secret
        Bytes expected;  // the key's 32 bytes, or empty when it is refused
    };
    const Case cases[] = {
        {"32 bytes", d, d},
        {"32 bytes, one leading zero", short_d, short_d},
        {"33 bytes led by zero", cat({0x00}, d), d},
        {"33 bytes led by zero, then a zero", cat({0x00}, short_d), short_d},
        {"33 bytes led by a non-zero byte: the first 32", cat(d, {0x55}), d},
        {"34 bytes: the first 32", cat(short_d, {0x00, 0x00}), short_d},
        {"zero", Bytes(32, 0), {}},
        {"33 bytes led by zero, n - 1", cat({0x00}, n_minus_1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content = record_of(c.scalar);
        VALGRIND_MAKE_MEM_UNDEFINED(content.data() + content.size() - c.scalar.size(), c.scalar.size());
        auto key = vekta::parse_envelope_private_key(content);
        ASSERT_EQ(key.has_value(), !c.expected.empty());
        if (!key) {
            EXPECT_EQ(key.error().display(),
                      "Invalid parameter: 私钥标量非法: invalid private key: private key must be in range [1, n-2]");
            continue;
        }
        codec::SecureBytes out = crypto::sm2::private_key_to_bytes(*key);
        VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
        EXPECT_EQ(Bytes(out.begin(), out.end()), c.expected);
    }
}

}  // namespace
