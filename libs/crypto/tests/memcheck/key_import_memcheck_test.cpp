// Run under memcheck (see talv_memcheck_test): the private scalar's bytes are marked undefined, so any
// branch or memory index that depends on d, on its length in significant bytes or on its leading zero
// bytes is reported and fails the run. Only the accept/refuse decision may become known.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <functional>

#include "crypto/sm2/key.hpp"
#include "../test_hex.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto_test::from_hex;
using namespace crypto::sm2;

constexpr const char* kRangeError = "invalid private key: private key must be in range [1, n-2]";

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes tlv(std::uint8_t tag, const Bytes& content) {  // short lengths only
    Bytes out(2 + content.size());
    out[0] = tag;
    out[1] = static_cast<std::uint8_t>(content.size());
    std::copy(content.begin(), content.end(), out.begin() + 2);
    return out;
}
Bytes sec1(const Bytes& d) { return tlv(0x30, cat(from_hex("020101"), tlv(0x04, d))); }
Bytes pkcs8(const Bytes& d) {
    return tlv(0x30, cat(from_hex("020100 3013 06072A8648CE3D0201 06082A811CCF5501822D"), tlv(0x04, sec1(d))));
}

// Every encoding above ends with the scalar's octets.
void mark_secret_tail(Bytes& input, std::size_t size) {
    VALGRIND_MAKE_MEM_UNDEFINED(input.data() + input.size() - size, size);
}

using Import = std::function<tl::expected<PrivateKey, crypto::Sm2Error>(std::span<const std::uint8_t>)>;

// Imports `input` whose last `secret` bytes are d, and checks the decision and the key's d.
void check_import(const Import& import, Bytes input, std::size_t secret, const Bytes& d32, bool accepted) {
    mark_secret_tail(input, secret);
    auto key = import(input);
    ASSERT_EQ(key.has_value(), accepted);
    if (!accepted) {
        EXPECT_EQ(key.error().display(), kRangeError);
        return;
    }
    codec::SecureBytes out = private_key_to_bytes(*key);
    VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.end()), d32);
}

TEST(KeyImportMemcheck, ScalarDecidesNoBranchAndNoIndex) {
    struct Case {
        const char* name;
        const char* d;  // 32 bytes
        bool accepted;
    };
    const Case cases[] = {
        {"one", "0000000000000000000000000000000000000000000000000000000000000001", true},
        {"one leading zero byte", "00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true},
        {"example key", "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8", true},
        {"n - 2", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121", true},
        {"zero", "0000000000000000000000000000000000000000000000000000000000000000", false},
        {"n - 1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122", false},
        {"n", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123", false},
        {"all ones", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
    };
    const Import raw = [](auto b) { return private_key_from_bytes(b); };
    const Import from_sec1 = [](auto b) { return sec1_private_key_from_der(b); };
    const Import from_pkcs8 = [](auto b) { return pkcs8_private_key_from_der(b); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes d = from_hex(c.d);
        const Bytes padded = cat(Bytes(8, 0), d);
        const Bytes wide = cat({0x01}, d);  // 2^256 and above
        check_import(raw, d, d.size(), d, c.accepted);
        check_import(from_sec1, sec1(d), d.size(), d, c.accepted);
        check_import(from_sec1, sec1(padded), padded.size(), d, c.accepted);
        check_import(from_sec1, sec1(wide), wide.size(), d, false);
        check_import(from_pkcs8, pkcs8(d), d.size(), d, c.accepted);
        if (d[0] == 0) {
            const Bytes short_form(d.begin() + 1, d.end());
            check_import(from_sec1, sec1(short_form), short_form.size(), d, c.accepted);
        }
    }
}

}  // namespace
