/*
 * Tests SM4-GCM sealing and opening, and the GHASH function below it. A published example fixes
 * the exact ciphertext and tag, Botan is the oracle for random inputs in both directions, and
 * results from a one-thread arena are the reference for larger ones. Sealed data is the ciphertext
 * followed by the tag, a layout that the slicing and tampering tests rely on. The GHASH tests go
 * around the GCM calls to run chosen implementations, first rebuilding the example's tag by hand
 * and then comparing two paths on random data.
 */
#include <botan/aead.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "crypto/ghash.hpp"
#include "crypto/sm4/gcm.hpp"
#include "test_util.hpp"

using crypto::Sm4Error;
using crypto::Sm4Key;
using crypto_test::Bytes;
using crypto_test::hex;

namespace {

// A context made this way uses the full 16-byte tag; shorter ones are derived from it with
// gcm_with_tag_size.
crypto::Sm4Gcm make_gcm(const Bytes& key) { return crypto::gcm_new(Sm4Key::create(key).value()); }

Bytes botan_gcm(const Bytes& key, const Bytes& iv, const Bytes& in, const Bytes& aad, std::size_t tag,
                Botan::Cipher_Dir dir) {
    // The tag size in bytes is part of Botan's algorithm name, for example "SM4/GCM(12)". When
    // encrypting, finish appends the tag to the buffer; when decrypting, it expects the tag at the
    // end, removes it and throws if it does not match.
    auto mode = Botan::AEAD_Mode::create_or_throw("SM4/GCM(" + std::to_string(tag) + ")", dir);
    mode->set_key(key.data(), key.size());
    // Botan needs the associated data after the key and before start, so the order of these calls
    // matters.
    mode->set_associated_data(aad.data(), aad.size());
    mode->start(iv.data(), iv.size());
    Botan::secure_vector<std::uint8_t> buf(in.begin(), in.end());
    mode->finish(buf);
    return Bytes(buf.begin(), buf.end());
}

const Bytes kRfcKey = hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kRfcIv = hex("00001234567800000000ABCD");
const Bytes kRfcAad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
const Bytes kRfcPlain = hex(
    "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFF"
    "EEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");

}  // namespace

TEST(Sm4Gcm, RfcExample) {
    const auto gcm = make_gcm(kRfcKey);
    const auto sealed = crypto::gcm_seal(gcm, kRfcIv, kRfcPlain, kRfcAad).value();
    const Bytes expected = hex(
        "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
        "A56834CBCF98C397B4024A2691233B8D"
        "83DE3541E4C2B58177E065A9BF7B62EC");
    EXPECT_EQ(sealed, expected);
    // In GCM's bit order the top bit of a nibble stands for the constant 1, so entry 8 of the
    // table is 1 times H, that is H itself; this checks its upper 64 bits.
    EXPECT_EQ(gcm.hash_key().table[8].high, 0x2677F46B09C122CCull);  // H = E_K(0)
    EXPECT_EQ(crypto::gcm_open(gcm, kRfcIv, sealed, kRfcAad).value(), kRfcPlain);

    // A 12-byte tag is the first 12 bytes of the full one.
    const auto short_tag = crypto::gcm_with_tag_size(make_gcm(kRfcKey), 12).value();
    const auto sealed12 = crypto::gcm_seal(short_tag, kRfcIv, kRfcPlain, kRfcAad).value();
    // The full result is 64 + 16 = 80 bytes, and dropping the last 4 leaves 64 + 12 = 76. The
    // ciphertext must not depend on the tag size.
    EXPECT_EQ(sealed12, Bytes(expected.begin(), expected.end() - 4));
    EXPECT_EQ(crypto::gcm_open(short_tag, kRfcIv, sealed12, kRfcAad).value(), kRfcPlain);
}

TEST(Sm4Gcm, TagSizes) {
    // The refused sizes lie just outside the range 12 to 16 as well as far from it.
    for (std::size_t t : {0u, 11u, 17u, 32u})
        EXPECT_EQ(crypto::gcm_with_tag_size(make_gcm(kRfcKey), t).error(), Sm4Error{Sm4Error::Kind::InvalidTagSize});
    for (std::size_t t : {12u, 13u, 16u}) EXPECT_EQ(crypto::gcm_with_tag_size(make_gcm(kRfcKey), t)->tag_size(), t);
    EXPECT_EQ(Sm4Error{Sm4Error::Kind::InvalidTagSize}.display(), "SM4: 无效的标签大小");
}

// Any changed bit, a wrong IV, different additional data or a short input fail the same way.
TEST(Sm4Gcm, ForgeriesAreRefused) {
    const auto gcm = make_gcm(kRfcKey);
    const auto sealed = crypto::gcm_seal(gcm, kRfcIv, kRfcPlain, kRfcAad).value();
    const Sm4Error failed{Sm4Error::Kind::AuthenticationFailed};
    // With 64 bytes of ciphertext and 16 of tag, these are positions 0, 63, 64 and 79: the first
    // and last byte of each part.
    for (std::size_t pos : {std::size_t{0}, kRfcPlain.size() - 1, kRfcPlain.size(), sealed.size() - 1}) {
        Bytes forged = sealed;
        forged[pos] ^= 0x01;
        EXPECT_EQ(crypto::gcm_open(gcm, kRfcIv, forged, kRfcAad).error(), failed) << pos;
    }
    Bytes aad = kRfcAad;
    aad[3] ^= 0x80;
    EXPECT_EQ(crypto::gcm_open(gcm, kRfcIv, sealed, aad).error(), failed);
    Bytes iv = kRfcIv;
    iv[0] ^= 1;
    EXPECT_EQ(crypto::gcm_open(gcm, iv, sealed, kRfcAad).error(), failed);
    // 15 bytes cannot hold the 16-byte tag. The caller gets the ordinary authentication error, not
    // a separate one for length.
    EXPECT_EQ(crypto::gcm_open(gcm, kRfcIv, Bytes(15), kRfcAad).error(), failed);
    EXPECT_EQ(failed.display(), "SM4: 认证失败");

    // An empty plaintext gives a tag only, which depends on the additional data.
    const auto tag_only = crypto::gcm_seal(gcm, kRfcIv, {}, kRfcAad).value();
    ASSERT_EQ(tag_only.size(), 16u);
    EXPECT_NE(tag_only, crypto::gcm_seal(gcm, kRfcIv, {}, {}).value());
    EXPECT_EQ(crypto::gcm_open(gcm, kRfcIv, tag_only, kRfcAad).value(), Bytes{});
}

// Random keys, IVs (12 bytes and other lengths), additional data and lengths with partial blocks,
// both tag sizes, both directions against Botan.
TEST(Sm4Gcm, MatchesBotan) {
    std::mt19937_64 rng(5);
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 1000, 4095, 4096, 4097, 20000};
    const std::size_t iv_lengths[] = {12, 1, 8, 16, 13, 64};
    int round = 0;
    for (std::size_t len : lengths) {
        for (std::size_t iv_len : {iv_lengths[round % 6], std::size_t{12}}) {
            // Tag sizes follow a cycle of three rounds while each length takes two: rounds 0 and 3
            // use 12 bytes, rounds 1 and 2 use 16.
            const std::size_t tag = round % 3 == 0 ? 12 : 16;
            ++round;
            SCOPED_TRACE(testing::Message() << "len " << len << " iv " << iv_len << " tag " << tag);
            const Bytes key = crypto_test::random_bytes(rng, 16), iv = crypto_test::random_bytes(rng, iv_len);
            // The additional data is 0 to 39 bytes long, so it may be empty, end in a partial
            // block or cover whole blocks.
            const Bytes aad = crypto_test::random_bytes(rng, rng() % 40), plain = crypto_test::random_bytes(rng, len);
            const auto gcm = crypto::gcm_with_tag_size(make_gcm(key), tag).value();
            const auto sealed = crypto::gcm_seal(gcm, iv, plain, aad).value();
            EXPECT_EQ(sealed, botan_gcm(key, iv, plain, aad, tag, Botan::ENCRYPTION));
            EXPECT_EQ(crypto::gcm_open(gcm, iv, sealed, aad).value(), plain);
            // Botan also opens what was sealed here, so the ciphertext and tag layout is proved in
            // both directions.
            EXPECT_EQ(botan_gcm(key, iv, sealed, aad, tag, Botan::DECRYPTION), plain);
        }
    }
}

// Botan refuses an empty nonce, so that case is checked by its definition: J0 is GHASH of the
// length block alone, zero, so an empty message without additional data has the tag E_K(0) = H.
TEST(Sm4Gcm, EmptyIv) {
    const auto gcm = make_gcm(kRfcKey);
    EXPECT_EQ(crypto::gcm_seal(gcm, {}, {}, {}).value(), hex("2677F46B09C122CC975533105BD4A22A"));
    // For a real message under an empty IV there is no second library to compare with, so this
    // part checks the round trip.
    const auto sealed = crypto::gcm_seal(gcm, {}, kRfcPlain, kRfcAad).value();
    EXPECT_EQ(crypto::gcm_open(gcm, {}, sealed, kRfcAad).value(), kRfcPlain);
}

TEST(Sm4Gcm, PoolSplitDoesNotChangeResult) {
    std::mt19937_64 rng(9);
    const auto gcm = make_gcm(crypto_test::random_bytes(rng, 16));
    const Bytes iv = crypto_test::random_bytes(rng, 12);
    for (std::size_t len : {4095u, 4096u, 4097u, 100000u}) {
        const Bytes plain = crypto_test::random_bytes(rng, len);
        Bytes reference;
        // A single thread gives the reference, and each larger arena must reproduce it, tag
        // included. Of the lengths, 4095 and 4097 end in a partial block, while 100000 bytes are
        // exactly 6250 blocks.
        tbb::task_arena(1).execute([&] { reference = crypto::gcm_seal(gcm, iv, plain, {}).value(); });
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << len << " bytes, " << threads << " threads");
            tbb::task_arena(threads).execute([&] { EXPECT_EQ(crypto::gcm_seal(gcm, iv, plain, {}).value(), reference); });
        }
    }
}

TEST(Sm4Gcm, LengthBound) {
    // The block counter has 32 bits. With a 12-byte IV, value 1 masks the tag and data uses 2 to
    // 2^32 - 1, which leaves 2^32 - 2 blocks, or 68,719,476,704 bytes. One byte more would need
    // another block and make the counter wrap.
    const std::uint64_t max_blocks = (std::uint64_t{1} << 32) - 2;
    EXPECT_TRUE(crypto::detail::gcm_length_allowed(0));
    EXPECT_TRUE(crypto::detail::gcm_length_allowed(max_blocks * 16));
    EXPECT_FALSE(crypto::detail::gcm_length_allowed(max_blocks * 16 + 1));
}

// Each GHASH path on its own reproduces the example's tag: tag = E_K(J0) ^ GHASH(A, C, lengths).
TEST(Ghash, EachImplementationGivesTheExampleTag) {
    namespace gh = crypto::ghash;
    const auto key = Sm4Key::create(kRfcKey).value();
    gh::Block h{};
    // Encrypting the zero block in place turns h into H, the hash key, before the GHASH key is
    // built from it.
    crypto::sm4_encrypt_block(key, h.data(), h.data());
    const gh::Key hash(h.data());
    const Bytes c = hex(
        "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
        "A56834CBCF98C397B4024A2691233B8D");
    Bytes blocks = kRfcAad;
    blocks.resize(32, 0);  // 20 bytes padded to whole blocks
    blocks.insert(blocks.end(), c.begin(), c.end());
    // Both lengths are in bits: 0xA0 is 160 for the 20 bytes of additional data before padding,
    // and 0x200 is 512 for the 64 bytes of ciphertext.
    const Bytes lengths = hex("00000000000000A0 0000000000000200");
    blocks.insert(blocks.end(), lengths.begin(), lengths.end());
    Bytes j0 = kRfcIv;
    // For a 12-byte IV, J0 is the IV followed by a 32-bit 1. Its encryption is the mask that turns
    // the GHASH result into the tag.
    j0.insert(j0.end(), {0, 0, 0, 1});
    Bytes mask(16);
    crypto::sm4_encrypt_block(key, mask.data(), j0.data());
    for (auto impl : {gh::Implementation::Portable, gh::Implementation::Pclmul}) {
        if (!gh::implementation_available(impl)) continue;
        gh::Block s{};
        // The state must start at zero. The input is 2 blocks of additional data, 4 of ciphertext
        // and 1 of lengths, 7 in all.
        gh::multiply_blocks_with(impl, hash, s, blocks.data(), blocks.size() / 16);
        Bytes tag(16);
        for (int i = 0; i < 16; ++i) tag[i] = s[i] ^ mask[i];
        EXPECT_EQ(tag, hex("83DE3541E4C2B58177E065A9BF7B62EC")) << static_cast<int>(impl);
    }
}

TEST(Ghash, ImplementationsAgree) {
    namespace gh = crypto::ghash;
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 20; ++trial) {
        const Bytes h = crypto_test::random_bytes(rng, 16);
        const gh::Key key(h.data());
        // Since 3 and 23 share no factor, the 20 trials give 20 different block counts between 0
        // and 22: 0, 3, 6 and so on to 21, then 1, 4 and onward.
        const std::size_t n = static_cast<std::size_t>(trial) * 3 % 23;
        const Bytes data = crypto_test::random_bytes(rng, 16 * n);
        gh::Block start{};
        // A random starting state checks that both paths fold the earlier hash value into the
        // first block; starting from zero would hide a mistake there.
        for (auto& b : start) b = static_cast<std::uint8_t>(rng());
        gh::Block portable = start, fast = start;
        gh::multiply_blocks_with(gh::Implementation::Portable, key, portable, data.data(), n);
        gh::multiply_blocks_with(gh::Implementation::Pclmul, key, fast, data.data(), n);
        EXPECT_EQ(portable, fast) << n;
    }
}
