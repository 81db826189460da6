/*
 * Checks SM3 digests against fixed answers and against two other libraries, OpenSSL and Botan. The
 * one-shot call is compared with those outside results, and the incremental hasher is mostly
 * compared with the one-shot call, so a fault in the one-shot path can make the split tests fail
 * too. The compression functions are reached in two ways: through the public calls, and directly
 * through digest_with, which does its own padding and feeds a chosen variant.
 */
#include <openssl/evp.h>

#include <botan/hash.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "../src/sm3/compress.hpp"
#include "crypto/sm3.hpp"
#include "test_hex.hpp"

using crypto::Sm3Hasher;
using crypto::sm3_counter_digest;
using crypto::sm3_digest;
using crypto_test::from_hex;
using crypto_test::pattern;
using crypto_test::to_hex;

namespace {

// The EXPECT macros record a failure and carry on, so a failed EVP call is reported by itself
// before any digests are compared. The smart pointer frees the context on return, and len, set by
// the final call, cuts the oversized buffer to the digest.
std::string openssl_sm3(std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
    return to_hex({out, len});
}

// Pads `msg` by hand and runs it through one compression variant, bypassing the run-time choice.
std::string digest_with(crypto::detail::Sm3CompressFn compress, std::span<const std::uint8_t> msg) {
    std::vector<std::uint8_t> padded(msg.begin(), msg.end());
    // SM3 padding is a 0x80 byte, zeros up to 56 modulo 64, then the message length in bits as
    // eight big-endian bytes. For "abc" that is 3 + 1 + 52 + 8 = 64 bytes with 24 in the length
    // field. A 56-byte message stands at 57 after the 0x80, so its zeros run on to 120 and it
    // takes two blocks.
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    padded.resize(padded.size() + 8);
    crypto::detail::store_be64(padded.data() + padded.size() - 8, std::uint64_t{msg.size()} * 8);
    // The last block from a second buffer, as the one-shot digest passes its padded tail.
    const std::vector<std::uint8_t> last(padded.end() - 64, padded.end());
    auto chain = crypto::detail::kSm3Iv;
    // The first buffer supplies all blocks but the last. For a message of up to 55 bytes that is
    // zero blocks, so a variant must accept a count of 0 there; for 200 bytes the split is 3 and
    // 1.
    compress(chain, padded.data(), padded.size() / 64 - 1, last.data(), 1);
    std::uint8_t out[32];
    for (int i = 0; i < 8; ++i) crypto::detail::store_be32(out + 4 * i, chain[i]);
    return to_hex(out);
}

}  // namespace

TEST(Sm3, KnownAnswers) {
    struct Case { std::string message; const char* digest; };
    const Case cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(to_hex(sm3_digest(c.message)), c.digest);
        Sm3Hasher h;
        h.update(c.message);
        EXPECT_EQ(to_hex(h.finalize()), c.digest);
    }
}

// Every split point of a 200-byte message, and three-piece splits around the block boundaries,
// must agree with the one-shot digest.
TEST(Sm3, IncrementalSplitsAgreeWithOneShot) {
    const auto msg = pattern(200);
    const auto whole = sm3_digest(msg);
    const std::span<const std::uint8_t> all(msg);
    // The bound is inclusive, so the first and last rounds each pass one empty piece, which must
    // leave the digest unchanged.
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        Sm3Hasher h;
        h.update(all.first(cut));
        h.update(all.subspan(cut));
        ASSERT_EQ(h.finalize(), whole) << "cut at " << cut;
    }
    for (std::size_t first = 0; first <= msg.size(); first += 7) {
        for (std::size_t second = first; second <= msg.size(); ++second) {
            Sm3Hasher h;
            h.update(all.first(first));
            h.update(all.subspan(first, second - first));
            h.update(all.subspan(second));
            ASSERT_EQ(h.finalize(), whole) << "cuts at " << first << ", " << second;
        }
    }
    // Pieces of 1, 63, 64 and 65 bytes (193 in all) exercise every path of update.
    const auto head = all.first(193);
    Sm3Hasher h;
    std::size_t at = 0;
    // The running totals are 1, 64, 128 and 193: a partial block, its exact completion, a whole
    // block from an aligned state, and a block with one byte left over.
    for (std::size_t piece : {1, 63, 64, 65}) {
        h.update(head.subspan(at, piece));
        at += piece;
    }
    EXPECT_EQ(h.finalize(), sm3_digest(head));
}

// Lengths around the padding boundaries (55/56 pending bytes need one or two final blocks) and many
// blocks at once, against OpenSSL and Botan.
TEST(Sm3, AgreesWithOpenSslAndBotan) {
    auto botan = Botan::HashFunction::create_or_throw("SM3");
    for (std::size_t n : {0, 1, 3, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 16384, 100003}) {
        SCOPED_TRACE(n);
        const auto msg = pattern(n, static_cast<std::uint8_t>(n));
        const std::string ours = to_hex(sm3_digest(msg));
        EXPECT_EQ(ours, openssl_sm3(msg));
        // One Botan object serves all lengths, because taking the final digest also resets it for
        // the next message.
        botan->update(msg.data(), msg.size());
        EXPECT_EQ(ours, to_hex(botan->final_stdvec()));
    }
}

TEST(Sm3, FinalizeResetsAndCopiesAreIndependent) {
    Sm3Hasher h;
    h.update("ab");
    Sm3Hasher copy = h;
    EXPECT_EQ(copy.length(), 2u);
    h.update("c");
    EXPECT_EQ(to_hex(h.finalize()), openssl_sm3(crypto_test::bytes_of("abc")));
    // A spent hasher starts over as a fresh one.
    EXPECT_EQ(h.length(), 0u);
    EXPECT_EQ(h.finalize(), sm3_digest(""));
    // The copy taken earlier still continues from "ab".
    copy.update("cd");
    EXPECT_EQ(copy.finalize(), sm3_digest("abcd"));
}

TEST(Sm3, CounterDigestAppendsBigEndianCounterAndLeavesPrefix) {
    Sm3Hasher prefix;
    prefix.update("shared input");
    const Sm3Hasher before = prefix;
    struct Case { std::uint32_t counter; const char* suffix_hex; };
    // The value 0x01020304 has four different bytes, so a swapped byte order would change the
    // digest; 1 and 0xffffffff cover a low and the highest counter.
    for (const Case& c : {Case{1, "00000001"}, Case{0x01020304, "01020304"}, Case{0xffffffff, "ffffffff"}}) {
        const auto text = crypto_test::bytes_of("shared input");
        std::vector<std::uint8_t> msg(text.begin(), text.end());
        const auto suffix = from_hex(c.suffix_hex);
        msg.insert(msg.end(), suffix.begin(), suffix.end());
        EXPECT_EQ(sm3_counter_digest(prefix, c.counter), sm3_digest(msg));
        EXPECT_EQ(sm3_counter_digest(prefix, c.counter), sm3_counter_digest(prefix, c.counter));
    }
    // Finalizing resets a hasher, so it is done on copies. Equal digests here show that the
    // counter calls left the prefix state as it was in the earlier snapshot.
    Sm3Hasher after = prefix;
    Sm3Hasher untouched = before;
    EXPECT_EQ(after.finalize(), untouched.finalize());
}

// Each compression variant on its own, so the one this CPU does not pick is checked too.
TEST(Sm3, CompressionVariantsAgree) {
    struct Variant { const char* name; crypto::detail::Sm3CompressFn fn; };
    // The last two entries are calls that return a function pointer, null when the CPU lacks the
    // instructions; the loop reports such a variant and goes on.
    const Variant variants[] = {{"portable", &crypto::detail::sm3_compress_portable},
                                {"simd", crypto::detail::sm3_compress_simd()},
                                {"avx512", crypto::detail::sm3_compress_avx512()}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        if (v.fn == nullptr) {
            std::printf("%s compression not supported on this CPU, not checked\n", v.name);
            continue;
        }
        EXPECT_EQ(digest_with(v.fn, crypto_test::bytes_of("abc")),
                  "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
        // With 55 bytes the padding fits in one block and with 56 it needs two. The 4099-byte
        // message pads to 65 blocks, so 64 go through the first buffer in a single call.
        for (std::size_t n : {0, 55, 56, 64, 200, 1000, 4099}) {
            const auto msg = pattern(n, 9);
            EXPECT_EQ(digest_with(v.fn, msg), openssl_sm3(msg)) << n << " bytes";
        }
    }
}
