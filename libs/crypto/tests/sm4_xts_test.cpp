/*
 * Tests SM4-XTS under two rules for stepping the tweak from block to block, the IEEE 1619 one and
 * the GB/T 17964 one. The tweak multiplication is checked on its own first, then whole messages
 * are compared with a calculation from the definition, with Botan for the IEEE rule, and with
 * their own round trip. The encrypt and decrypt helpers hide the output buffer, so the error tests
 * call the library directly. Context, key and rule are fixed when make_xts builds the context, and
 * the same context then serves both directions.
 */
#include <botan/cipher_mode.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "crypto/sm4/xts.hpp"
#include "test_util.hpp"

using crypto::Sm4Error;
using crypto::Sm4Key;
using crypto::XtsTweakRule;
using crypto_test::Bytes;
using crypto_test::hex;

namespace {

crypto::Sm4Xts make_xts(const Bytes& key, const Bytes& tweak, XtsTweakRule rule) {
    return crypto::xts_new(Sm4Key::create(key).value(), tweak, rule).value();
}

// The output has exactly the input's length, since XTS adds no padding or tag. A refused call is
// recorded as a failure, but the buffer is still returned.
Bytes encrypt(const crypto::Sm4Xts& ctx, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(crypto::xts_encrypt(ctx, out, in));
    return out;
}

Bytes decrypt(const crypto::Sm4Xts& ctx, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(crypto::xts_decrypt(ctx, out, in));
    return out;
}

// Botan's XTS with the same key for data and tweak: what the IEEE rule here computes.
Bytes botan_xts(const Bytes& key, const Bytes& tweak, const Bytes& in, Botan::Cipher_Dir dir) {
    auto mode = Botan::Cipher_Mode::create_or_throw("SM4/XTS", dir);
    // Botan wants 32 bytes, the data key followed by the tweak key, while the context here takes
    // one 16-byte key. Repeating that key makes the two comparable.
    Bytes double_key = key;
    double_key.insert(double_key.end(), key.begin(), key.end());
    mode->set_key(double_key.data(), double_key.size());
    mode->start(tweak.data(), tweak.size());
    Botan::secure_vector<std::uint8_t> buf(in.begin(), in.end());
    mode->finish(buf);
    return Bytes(buf.begin(), buf.end());
}

}  // namespace

TEST(Sm4Xts, TweakMultiplication) {
    // Both rules double the tweak but order its bits differently. Under IEEE, byte 0 is the
    // lowest: 0x80 there carries into byte 1 as 0x01, and a bit lost from the top of byte 15
    // returns as 0x87 in byte 0. Under GB/T the bits move the other way: 0x01 in byte 0 becomes
    // 0x80 in byte 1, and a bit lost from the end of byte 15 returns as 0xE1 in byte 0.
    struct Case { XtsTweakRule rule; const char* before; const char* after; };
    const Case cases[] = {
        {XtsTweakRule::Ieee1619, "80000000000000000000000000000000", "00010000000000000000000000000000"},
        {XtsTweakRule::Ieee1619, "00000000000000000000000000000080", "87000000000000000000000000000000"},
        {XtsTweakRule::GbT17964, "01000000000000000000000000000000", "00800000000000000000000000000000"},
        {XtsTweakRule::GbT17964, "00000000000000000000000000000001", "E1000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        crypto::Sm4Xts::Block t{};
        const Bytes before = hex(c.before);
        std::copy(before.begin(), before.end(), t.begin());
        crypto::xts_multiply_tweak(t, c.rule);
        EXPECT_EQ(Bytes(t.begin(), t.end()), hex(c.after)) << c.before;
    }
}

TEST(Sm4Xts, Errors) {
    const auto key = Sm4Key::create(Bytes(16, 7)).value();
    for (std::size_t len : {0u, 15u, 17u, 32u})
        EXPECT_EQ(crypto::xts_new(key, Bytes(len), XtsTweakRule::Ieee1619).error(),
                  Sm4Error{Sm4Error::Kind::InvalidIvLength});
    const auto ctx = make_xts(Bytes(16, 7), Bytes(16, 1), XtsTweakRule::Ieee1619);
    Bytes out(40, 0xee);
    const Sm4Error mismatch{Sm4Error::Kind::BlockSizeMismatch};
    // Stealing needs at least one whole block, so 15 bytes are refused. The next call has a valid
    // 17-byte input but an output one byte too small. Neither may touch the output.
    EXPECT_EQ(crypto::xts_encrypt(ctx, out, Bytes(15)).error(), mismatch);
    EXPECT_EQ(crypto::xts_decrypt(ctx, std::span(out).first(16), Bytes(17)).error(), mismatch);
    EXPECT_EQ(out, Bytes(40, 0xee));
    // A longer output keeps its bytes past the input.
    ASSERT_TRUE(crypto::xts_encrypt(ctx, out, Bytes(17, 3)));
    EXPECT_EQ(Bytes(out.begin() + 17, out.end()), Bytes(23, 0xee));
}

// The blocks follow the definition: block j is E(P ^ Tj) ^ Tj; 17 bytes steal with T1 then T0.
TEST(Sm4Xts, BlockTweaksAndStealing) {
    const Bytes key_bytes = hex("0123456789abcdeffedcba9876543210");
    const auto key = Sm4Key::create(key_bytes).value();
    std::mt19937_64 rng(21);
    const Bytes plain = crypto_test::random_bytes(rng, 17);
    for (auto rule : {XtsTweakRule::Ieee1619, XtsTweakRule::GbT17964}) {
        const auto ctx = make_xts(key_bytes, Bytes(16, 0x5a), rule);
        // The tweak is applied before and after encryption. It is taken by value, so t0 and t1
        // remain usable for the later blocks.
        auto xts_block = [&](crypto::Sm4Xts::Block t, const std::uint8_t* in) {
            Bytes b(16);
            for (int i = 0; i < 16; ++i) b[i] = in[i] ^ t[i];
            crypto::sm4_encrypt_block(key, b.data(), b.data());
            for (int i = 0; i < 16; ++i) b[i] ^= t[i];
            return b;
        };
        const auto t0 = ctx.initial_tweak();
        auto t1 = t0;
        crypto::xts_multiply_tweak(t1, rule);
        // One block: T0 only.
        EXPECT_EQ(encrypt(ctx, Bytes(plain.begin(), plain.begin() + 16)), xts_block(t0, plain.data()));
        // 17 bytes: CC under T0, then the tail and CC's last 15 bytes under T1.
        const Bytes cc = xts_block(t0, plain.data());
        // The braces make a vector of one element, the 17th plaintext byte, not a vector of that
        // size. Adding bytes 1 to 15 of CC fills it to 16.
        Bytes joined{plain[16]};
        joined.insert(joined.end(), cc.begin() + 1, cc.end());
        // The result is the stolen block in full, followed by the one byte of CC that it
        // displaced. The order matters: the final short piece comes from the block encrypted
        // first, under T0.
        Bytes expected = xts_block(t1, joined.data());
        expected.push_back(cc[0]);
        EXPECT_EQ(encrypt(ctx, plain), expected);
    }
    // The two rules agree on the first block and differ from the second on.
    const Bytes two = crypto_test::random_bytes(rng, 32);
    // The first block uses the initial tweak before any multiplication, so the rule cannot affect
    // it; the second uses the multiplied tweak.
    const Bytes ieee = encrypt(make_xts(key_bytes, Bytes(16, 1), XtsTweakRule::Ieee1619), two);
    const Bytes gb = encrypt(make_xts(key_bytes, Bytes(16, 1), XtsTweakRule::GbT17964), two);
    EXPECT_TRUE(std::equal(ieee.begin(), ieee.begin() + 16, gb.begin()));
    EXPECT_FALSE(std::equal(ieee.begin() + 16, ieee.end(), gb.begin() + 16));
}

TEST(Sm4Xts, RoundTripAndBotan) {
    std::mt19937_64 rng(17);
    std::vector<std::size_t> lengths;
    // These lengths cover tails of 0 to 15 bytes after the last whole block, with few and several
    // blocks before them. Among the longer ones, 4095 has a tail of 15 and 4100 a tail of 4.
    for (std::size_t len = 16; len <= 100; ++len) lengths.push_back(len);
    for (std::size_t len : {4095u, 4096u, 4100u, 65536u}) lengths.push_back(len);
    for (std::size_t len : lengths) {
        SCOPED_TRACE(len);
        const Bytes key = crypto_test::random_bytes(rng, 16), tweak = crypto_test::random_bytes(rng, 16);
        const Bytes plain = crypto_test::random_bytes(rng, len);
        for (auto rule : {XtsTweakRule::Ieee1619, XtsTweakRule::GbT17964}) {
            const auto ctx = make_xts(key, tweak, rule);
            const Bytes cipher = encrypt(ctx, plain);
            EXPECT_EQ(decrypt(ctx, cipher), plain);
            // Botan is compared under the IEEE rule alone. For the other rule, this test has the
            // round trip, and the definition test above checks its actual bytes.
            if (rule == XtsTweakRule::Ieee1619) {
                EXPECT_EQ(cipher, botan_xts(key, tweak, plain, Botan::ENCRYPTION));
                EXPECT_EQ(botan_xts(key, tweak, cipher, Botan::DECRYPTION), plain);
            }
        }
    }
}

TEST(Sm4Xts, PoolSplitDoesNotChangeResult) {
    std::mt19937_64 rng(19);
    const Bytes key = crypto_test::random_bytes(rng, 16), tweak = crypto_test::random_bytes(rng, 16);
    for (auto rule : {XtsTweakRule::Ieee1619, XtsTweakRule::GbT17964}) {
        const auto ctx = make_xts(key, tweak, rule);
        // The sizes are 256 whole blocks, the same with a 4-byte tail that needs stealing, and
        // 1500 blocks.
        for (std::size_t len : {4096u, 4100u, 16u * 1500u}) {
            const Bytes plain = crypto_test::random_bytes(rng, len);
            Bytes reference;
            tbb::task_arena(1).execute([&] { reference = encrypt(ctx, plain); });
            for (int threads : {2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << len << " bytes, " << threads << " threads");
                // Capturing by reference is sound because execute returns after the lambda has
                // finished. Decryption starts from the one-thread ciphertext, so it is checked
                // even if encryption in this arena went wrong.
                tbb::task_arena(threads).execute([&] {
                    EXPECT_EQ(encrypt(ctx, plain), reference);
                    EXPECT_EQ(decrypt(ctx, reference), plain);
                });
            }
        }
    }
}
