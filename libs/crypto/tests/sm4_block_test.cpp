/*
 * Tests the SM4 block cipher from the key schedule up to ECB and CBC over many blocks. The
 * standard's example and its million-fold chain fix the absolute results, OpenSSL and Botan serve
 * as oracles for random data, and the portable code is the reference for the vector paths. Tests
 * that name an implementation skip those the CPU does not offer, while the public calls are tested
 * without choosing one. Random inputs come from generators with fixed seeds, so a failing case
 * repeats on the next run.
 */
#include <botan/cipher_mode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tbb/task_arena.h>

#include <memory>

#include "../src/sm4/block_internal.hpp"
#include "../src/sm4/tables.hpp"
#include "crypto/sm4.hpp"
#include "test_util.hpp"

using crypto::Sm4Error;
using crypto::Sm4Key;
using crypto_test::Bytes;
using crypto_test::hex;
namespace sm4 = crypto::sm4;

namespace {

// Serves as both key and plaintext in the example tests, because the standard's example encrypts
// the key's own bytes.
const Bytes kKey = hex("01234567 89abcdef fedcba98 76543210");

Sm4Key make_key(const Bytes& k) { return Sm4Key::create(k).value(); }

// OpenSSL's SM4-ECB as the oracle.
Bytes openssl_ecb(const Bytes& key, const Bytes& in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    // Without this, encryption would append a padding block and decryption would try to strip one,
    // and neither would match a plain block-by-block ECB. The input must then be a multiple of 16
    // bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The extra block leaves room for what EVP may write beyond the input length; the resize below
    // cuts the buffer to the bytes really produced.
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1);
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// OpenSSL's SM4-CBC without padding.
Bytes openssl_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size() + 16);
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    // No final call is needed: with padding off and whole blocks of input, the update has already
    // written all the ciphertext.
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Botan's SM4-CBC without padding, the second oracle.
Bytes botan_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& in) {
    auto mode = Botan::Cipher_Mode::create_or_throw("SM4/CBC/NoPadding", Botan::ENCRYPTION);
    mode->set_key(key.data(), key.size());
    mode->start(iv.data(), iv.size());
    Botan::secure_vector<std::uint8_t> buf(in.begin(), in.end());
    // finish transforms the buffer in place, so it holds plaintext before the call and ciphertext
    // after it.
    mode->finish(buf);
    return Bytes(buf.begin(), buf.end());
}

constexpr sm4::Implementation kImplementations[] = {sm4::Implementation::Portable, sm4::Implementation::GfniAvx512,
                                                     sm4::Implementation::AesNi};

}  // namespace

TEST(Sm4Block, StandardExample) {
    const auto key = make_key(kKey);
    EXPECT_EQ(key.encryption_keys()[0], 0xf12186f9u);
    EXPECT_EQ(key.encryption_keys()[31], 0x9124a012u);
    // SM4 decrypts with the same rounds and the round keys in reverse order, so decryption key 0
    // must be encryption key 31, here 0x9124a012.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key.decryption_keys()[i], key.encryption_keys()[31 - i]);

    Bytes block(16);
    crypto::sm4_encrypt_block(key, block.data(), kKey.data());
    EXPECT_EQ(block, hex("681edf34 d206965e 86b3e94f 536e4246"));
    crypto::sm4_decrypt_block(key, block.data(), block.data());
    EXPECT_EQ(block, kKey);
}

TEST(Sm4Block, MillionChainedEncryptions) {
    const auto key = make_key(kKey);
    Bytes block = kKey;
    // Output and input are the same buffer, so each ciphertext is the next plaintext and an error
    // in one step carries through to the end.
    for (int i = 0; i < 1'000'000; ++i) crypto::sm4_encrypt_block(key, block.data(), block.data());
    EXPECT_EQ(block, hex("595298c7 c6fd271f 0402f804 c33d3f66"));
}

// Each single-block path on its own: the standard's example both ways, and a chain of encryptions long
// enough that one wrong bit anywhere in the S-box's 256 values would show.
TEST(Sm4Block, SingleBlockPathsGiveTheExample) {
    const auto rk = sm4::expand_key(kKey.data());
    for (auto impl : kImplementations) {
        if (!sm4::implementation_available(impl)) continue;
        SCOPED_TRACE(static_cast<int>(impl));
        Bytes block(16);
        // The input pointer comes before the output here, the opposite of sm4_encrypt_block, which
        // takes the destination first. Swapping them would compile wherever both buffers are
        // writable.
        sm4::crypt_block_with(impl, rk, kKey.data(), block.data());
        EXPECT_EQ(block, hex("681edf34 d206965e 86b3e94f 536e4246"));
        sm4::crypt_block_with(impl, sm4::reversed(rk), block.data(), block.data());
        EXPECT_EQ(block, kKey);
        // Each encryption makes 32 rounds of four S-box lookups, so 2000 of them make 256,000
        // lookups, about 1000 for each of the 256 table values. The portable path runs alongside
        // as the reference; when it is itself the one under test, its real check is the example
        // above.
        Bytes chained = kKey, expected = kKey;
        for (int i = 0; i < 2000; ++i) {
            sm4::crypt_block_with(impl, rk, chained.data(), chained.data());
            sm4::crypt_block_with(sm4::Implementation::Portable, rk, expected.data(), expected.data());
        }
        EXPECT_EQ(chained, expected);
    }
}

// The key schedule's S-box on each vector path the CPU offers (the schedule runs only the active one)
// gives the standard's table: every byte value in every position of the word.
TEST(Sm4Block, KeyScheduleSboxPathsGiveTheTable) {
    struct Path {
        sm4::Implementation impl;
        std::uint32_t (*sbox_word)(std::uint32_t);
    };
    // The portable path is not listed because the table itself supplies the expected value.
    const Path paths[] = {{sm4::Implementation::GfniAvx512, &sm4::detail::sbox_word_gfni},
                          {sm4::Implementation::AesNi, &sm4::detail::sbox_word_aesni}};
    for (const auto& path : paths) {
        if (!sm4::implementation_available(path.impl)) continue;
        SCOPED_TRACE(static_cast<int>(path.impl));
        for (std::uint32_t x = 0; x < 256; ++x) {
            std::uint32_t word = 0, expected = 0;
            for (std::uint32_t k = 0; k < 4; ++k) {
                // The offsets 0, 85, 170 and 255 put four different bytes in each word, so a path
                // that mixed up byte positions would fail. For x = 0 the word is 0xffaa5500. As x
                // runs through 256 values, each position meets each byte value once.
                const std::uint32_t byte = (x + 85 * k) & 0xff;
                word |= byte << (8 * k);
                expected |= std::uint32_t{sm4::detail::kSbox[byte]} << (8 * k);
            }
            EXPECT_EQ(path.sbox_word(word), expected) << x;
        }
    }
}

// CBC encryption on every path equals OpenSSL's and Botan's for random keys, IVs and lengths, in place
// as well.
TEST(Sm4Block, CbcEncryptMatchesOpenSsl) {
    std::mt19937_64 rng(17);
    for (auto impl : kImplementations) {
        if (!sm4::implementation_available(impl)) continue;
        // These are counts of blocks, not bytes. Zero must give an empty result, and 257 makes a
        // long chain in which each block depends on the ciphertext before it.
        for (std::size_t n : {0u, 1u, 2u, 5u, 64u, 257u}) {
            SCOPED_TRACE(testing::Message() << "impl " << static_cast<int>(impl) << " blocks " << n);
            const Bytes key = crypto_test::random_bytes(rng, 16), iv = crypto_test::random_bytes(rng, 16);
            const Bytes plain = crypto_test::random_bytes(rng, 16 * n);
            const auto rk = sm4::expand_key(key.data());
            Bytes out(plain.size());
            sm4::cbc_encrypt_with(impl, rk, iv.data(), plain.data(), out.data(), n);
            EXPECT_EQ(out, openssl_cbc_encrypt(key, iv, plain));
            // Zero blocks are compared with OpenSSL alone.
            if (n != 0) {
                EXPECT_EQ(out, botan_cbc_encrypt(key, iv, plain));
            }
            Bytes in_place = plain;
            // Passing one buffer as input and output must give the same bytes, so a path may not
            // overwrite plaintext it has still to read.
            sm4::cbc_encrypt_with(impl, rk, iv.data(), in_place.data(), in_place.data(), n);
            EXPECT_EQ(in_place, out);
        }
    }
}

TEST(Sm4Block, KeyLength) {
    for (std::size_t len : {0u, 15u, 17u, 32u}) {
        const auto key = Sm4Key::create(Bytes(len, 1));
        ASSERT_FALSE(key);
        // The error carries the rejected length as well as its kind, and both take part in the
        // comparison; the display text ends with that number, such as 15.
        EXPECT_EQ(key.error(), (Sm4Error{Sm4Error::Kind::InvalidKeyLength, len}));
        EXPECT_EQ(key.error().display(), "SM4: 无效的密钥长度 " + std::to_string(len));
    }
    EXPECT_TRUE(Sm4Key::create(Bytes(16, 1)));
}

// Every implementation the CPU offers gives the portable bytes, for every count of blocks around
// the widths of the vector passes.
TEST(Sm4Block, ImplementationsAgree) {
    std::mt19937_64 rng(7);
    // The temporary holding the random key lives until the end of this full expression, so its
    // pointer stays valid while expand_key reads it.
    const auto rk = sm4::expand_key(crypto_test::random_bytes(rng, 16).data());
    for (auto impl : kImplementations) {
        if (!sm4::implementation_available(impl)) continue;
        Bytes example(16);
        sm4::crypt_blocks_with(impl, sm4::expand_key(kKey.data()), kKey.data(), example.data(), 1);
        EXPECT_EQ(example, hex("681edf34 d206965e 86b3e94f 536e4246")) << static_cast<int>(impl);
        // The counts sit on both sides of 8 and 16 and include sizes that leave a remainder: 33 is
        // two sixteens and one, 100 is six sixteens and four.
        for (std::size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u}) {
            SCOPED_TRACE(testing::Message() << "impl " << static_cast<int>(impl) << " blocks " << n);
            const Bytes in = crypto_test::random_bytes(rng, 16 * n);
            Bytes expected(in.size()), got(in.size());
            for (std::size_t b = 0; b < n; ++b) sm4::crypt_block(rk, in.data() + 16 * b, expected.data() + 16 * b);
            sm4::crypt_blocks_with(impl, rk, in.data(), got.data(), n);
            EXPECT_EQ(got, expected);
            // In place and decryption back.
            sm4::crypt_blocks_with(impl, sm4::reversed(rk), got.data(), got.data(), n);
            EXPECT_EQ(got, in);
        }
    }
}

TEST(Sm4Ecb, MatchesOpenSsl) {
    std::mt19937_64 rng(11);
    // 4080 and 4096 bytes are 255 and 256 blocks, one on each side of the parallel threshold; the
    // last length is 4097 blocks.
    for (std::size_t len : {16u, 48u, 4080u, 4096u, 65536u + 16u}) {
        SCOPED_TRACE(len);
        const Bytes key_bytes = crypto_test::random_bytes(rng, 16);
        const Bytes plain = crypto_test::random_bytes(rng, len);
        const auto key = make_key(key_bytes);
        Bytes cipher(len);
        ASSERT_TRUE(crypto::sm4_ecb_encrypt(key, cipher, plain));
        EXPECT_EQ(cipher, openssl_ecb(key_bytes, plain, true));
        Bytes back(len);
        ASSERT_TRUE(crypto::sm4_ecb_decrypt(key, back, cipher));
        EXPECT_EQ(back, plain);
    }
}

TEST(Sm4Ecb, LengthRulesAndUntouchedOutput) {
    const auto key = make_key(kKey);
    Bytes out(48, 0xee);
    // Empty input succeeds and writes nothing, even though the output has room for three blocks.
    EXPECT_TRUE(crypto::sm4_ecb_encrypt(key, out, {}));
    EXPECT_EQ(out, Bytes(48, 0xee));

    const Sm4Error mismatch{Sm4Error::Kind::BlockSizeMismatch};
    // Two different faults give the same error: 20 bytes is not a whole number of blocks, and a
    // 16-byte output cannot hold 32 bytes. The later comparison with 0xee shows that neither call
    // wrote to the output.
    EXPECT_EQ(crypto::sm4_ecb_encrypt(key, out, Bytes(20)).error(), mismatch);
    EXPECT_EQ(crypto::sm4_ecb_decrypt(key, std::span(out).first(16), Bytes(32)).error(), mismatch);
    EXPECT_EQ(mismatch.display(), "SM4: 块大小不匹配");
    EXPECT_EQ(out, Bytes(48, 0xee));

    // Equal blocks give equal blocks; bytes past the input keep their values.
    ASSERT_TRUE(crypto::sm4_ecb_encrypt(key, out, Bytes(32, 0x42)));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, out.begin() + 16));
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(16, 0xee));
}

// Below and above the parallel threshold, in arenas of several sizes, ECB equals block-by-block.
TEST(Sm4Ecb, PoolSplitDoesNotChangeResult) {
    std::mt19937_64 rng(3);
    const auto key = make_key(crypto_test::random_bytes(rng, 16));
    for (std::size_t len : {4080u, 4096u, 16u * 1000u}) {
        const Bytes plain = crypto_test::random_bytes(rng, len);
        Bytes expected(len);
        // The expected bytes come from single-block calls, which involve no splitting, so a block
        // lost, repeated or misplaced by the pool would show.
        for (std::size_t b = 0; b < len; b += 16) crypto::sm4_encrypt_block(key, expected.data() + b, plain.data() + b);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << len << " bytes, " << threads << " threads");
            Bytes got(len);
            // The arena caps how many threads can work on parallel loops started inside it. A
            // failed ASSERT leaves just the lambda, so the comparison below still runs.
            tbb::task_arena(threads).execute([&] { ASSERT_TRUE(crypto::sm4_ecb_encrypt(key, got, plain)); });
            EXPECT_EQ(got, expected);
        }
    }
}
