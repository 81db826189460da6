// Run under memcheck (see talv_memcheck_test): the SM4 key and the data are marked undefined, so a
// branch or memory index that depends on them in the key schedule, in the rounds of each block
// implementation this CPU (as valgrind presents it) offers, in GHASH, in the modes or in CBC's padding
// check is reported and fails the run. Ciphertexts and tags are public: the test marks them defined
// before reading them, a decrypted message once it is out; whether a GCM tag or a padding checked out
// the engine marks defined itself.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <functional>
#include <string_view>

#include "crypto/ghash.hpp"
#include "crypto/pkcs7.hpp"
#include "crypto/sm4.hpp"
#include "crypto/sm4/gcm.hpp"
#include "crypto/sm4/xts.hpp"
#include "../test_hex.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto_test::from_hex;
using crypto::Sm4Key;
using crypto::sm4::Implementation;

const Bytes kKey = from_hex("0123456789ABCDEFFEDCBA9876543210");

Bytes secret(Bytes b) {
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), b.size());
    return b;
}
Bytes disclosed(Bytes b) {
    VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size());
    return b;
}
Sm4Key secret_key() { return Sm4Key::create(secret(kKey)).value(); }

// Some blocks, more than one pass of the widest implementation plus a partial one.
Bytes message(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return out;
}

TEST(Sm4Memcheck, KeyScheduleAndBlocksDecideNoBranchAndNoIndex) {
    const Bytes block_ct = from_hex("681EDF34D206965E86B3E94F536E4246");
    const Bytes iv = from_hex("000102030405060708090A0B0C0D0E0F");
    constexpr std::size_t n = 17;
    const Bytes plain = message(n * 16);
    const auto public_keys = Sm4Key::create(kKey).value().encryption_keys();
    Bytes ecb_expected(plain.size()), cbc_expected(plain.size());
    crypto::sm4::crypt_blocks_with(Implementation::Portable, public_keys, plain.data(), ecb_expected.data(), n);
    crypto::sm4::cbc_encrypt_with(Implementation::Portable, public_keys, iv.data(), plain.data(),
                                  cbc_expected.data(), n);

    const Sm4Key key = secret_key();
    const auto& rk = key.encryption_keys();
    for (const Implementation impl : {Implementation::Portable, Implementation::AesNi, Implementation::GfniAvx512}) {
        if (!crypto::sm4::implementation_available(impl)) continue;
        SCOPED_TRACE(static_cast<int>(impl));
        Bytes out(16);
        crypto::sm4::crypt_block_with(impl, rk, secret(kKey).data(), out.data());
        EXPECT_EQ(disclosed(out), block_ct);
        out.assign(plain.size(), 0);
        crypto::sm4::crypt_blocks_with(impl, rk, secret(plain).data(), out.data(), n);
        EXPECT_EQ(disclosed(out), ecb_expected);
        crypto::sm4::cbc_encrypt_with(impl, rk, iv.data(), secret(plain).data(), out.data(), n);
        EXPECT_EQ(disclosed(out), cbc_expected);
    }
    Bytes back(16);
    crypto::sm4_decrypt_block(key, back.data(), block_ct.data());
    EXPECT_EQ(disclosed(back), kKey);
}

TEST(Sm4Memcheck, ModesDecideNoBranchAndNoIndex) {
    const Bytes plain = message(17 * 16 + 5);
    const Bytes whole = message(17 * 16);
    const Bytes tweak = from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    const Sm4Key public_key = Sm4Key::create(kKey).value();
    const Sm4Key key = secret_key();

    Bytes ecb(whole.size()), back(whole.size());
    ASSERT_TRUE(crypto::sm4_ecb_encrypt(public_key, ecb, whole));
    Bytes out(whole.size());
    ASSERT_TRUE(crypto::sm4_ecb_encrypt(key, out, secret(whole)));
    EXPECT_EQ(disclosed(out), ecb);
    ASSERT_TRUE(crypto::sm4_ecb_decrypt(key, back, ecb));
    EXPECT_EQ(disclosed(back), whole);

    // CBC decryption as the client's layer makes it of the engine's parts: the blocks, the chaining
    // XOR, the padding check. 17 blocks and 5 bytes take 11 bytes of padding.
    const Bytes iv = from_hex("000102030405060708090A0B0C0D0E0F");
    Bytes padded = plain;
    crypto::Pkcs7Padding(16).pkcs7_pad(padded);
    Bytes cbc(padded.size());
    crypto::sm4::cbc_encrypt(public_key.encryption_keys(), iv.data(), padded.data(), cbc.data(), padded.size() / 16);
    Bytes bad_padding = cbc;
    bad_padding[cbc.size() - 17] ^= 1;  // the last byte of padding becomes 10
    for (const Bytes* ciphertext : {&cbc, &bad_padding}) {
        SCOPED_TRACE(ciphertext == &cbc ? "CBC" : "CBC, padding broken");
        Bytes blocks(ciphertext->size());
        crypto::sm4::crypt_blocks(key.decryption_keys(), ciphertext->data(), blocks.data(), blocks.size() / 16);
        for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] ^= i < 16 ? iv[i] : (*ciphertext)[i - 16];
        auto opened = crypto::Pkcs7Padding(16).pkcs7_unpad_ct(blocks);
        ASSERT_EQ(opened.has_value(), ciphertext == &cbc);
        if (opened) {
            EXPECT_EQ(disclosed(*opened), plain);
        }
    }

    for (const auto rule : {crypto::XtsTweakRule::Ieee1619, crypto::XtsTweakRule::GbT17964}) {
        SCOPED_TRACE(static_cast<int>(rule));
        Bytes expected(plain.size()), sealed(plain.size()), opened(plain.size());
        ASSERT_TRUE(crypto::xts_encrypt(crypto::xts_new(public_key, tweak, rule).value(), expected, plain));
        const auto xts = crypto::xts_new(key, tweak, rule).value();
        ASSERT_TRUE(crypto::xts_encrypt(xts, sealed, secret(plain)));
        EXPECT_EQ(disclosed(sealed), expected);
        ASSERT_TRUE(crypto::xts_decrypt(xts, opened, expected));
        EXPECT_EQ(disclosed(opened), plain);
    }
}

TEST(Sm4Memcheck, GcmDecidesNoBranchAndNoIndex) {
    const Bytes iv = from_hex("00001234567800000000ABCD");
    const Bytes aad = from_hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    const Bytes plain = from_hex(
        "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFF"
        "EEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    const Bytes sealed = from_hex(
        "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
        "A56834CBCF98C397B4024A2691233B8D83DE3541E4C2B58177E065A9BF7B62EC");
    const auto gcm = crypto::gcm_new(secret_key());
    EXPECT_EQ(disclosed(crypto::gcm_seal(gcm, iv, secret(plain), aad).value()), sealed);
    // A 16-byte IV goes through GHASH too.
    const Bytes long_iv = from_hex("000102030405060708090A0B0C0D0E0F");
    const auto public_gcm = crypto::gcm_new(Sm4Key::create(kKey).value());
    const Bytes long_iv_sealed = crypto::gcm_seal(public_gcm, long_iv, plain, aad).value();
    EXPECT_EQ(disclosed(crypto::gcm_seal(gcm, long_iv, secret(plain), aad).value()), long_iv_sealed);

    struct Case {
        const char* name;
        std::size_t flipped;  // index of the byte changed, or past the end for none
        bool opens;
    };
    const Case cases[] = {
        {"as sealed", sealed.size(), true},
        {"tag changed in its last byte", sealed.size() - 1, false},
        {"ciphertext changed in its first byte", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = sealed;
        if (c.flipped < input.size()) input[c.flipped] ^= 1;
        auto opened = crypto::gcm_open(gcm, iv, input, aad);
        ASSERT_EQ(opened.has_value(), c.opens);
        if (opened) {
            EXPECT_EQ(disclosed(*opened), plain);
        }
    }
}

// Every GHASH implementation, with H (drawn from the key) secret, and so every product after the first.
TEST(Sm4Memcheck, GhashDecidesNoBranchAndNoIndex) {
    using crypto::ghash::Implementation;
    const Bytes h = from_hex("2677F46B09C122CC975533105BD4A22A");
    const Bytes data = message(5 * 16);
    crypto::ghash::Block expected{};
    const crypto::ghash::Key public_key(h.data());
    crypto::ghash::multiply_blocks_with(Implementation::Portable, public_key, expected, data.data(), 5);
    const crypto::ghash::Key key(secret(h).data());
    for (const Implementation impl : {Implementation::Portable, Implementation::Pclmul}) {
        if (!crypto::ghash::implementation_available(impl)) continue;
        SCOPED_TRACE(static_cast<int>(impl));
        crypto::ghash::Block y{};
        crypto::ghash::multiply_blocks_with(impl, key, y, data.data(), 5);
        VALGRIND_MAKE_MEM_DEFINED(y.data(), y.size());
        EXPECT_EQ(y, expected);
    }
}

}  // namespace
