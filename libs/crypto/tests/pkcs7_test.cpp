/*
 * Checks PKCS#7 padding in three steps: the bytes added, the bytes removed, and the round trip
 * between them. One table of inputs drives the three removal functions, so that they must agree on
 * results and errors. pkcs7_unpad and pkcs7_unpad_all change the vector they are given, while
 * pkcs7_unpad_ct returns a new one, so the tests copy inputs before the first two.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/pkcs7.hpp"
#include "test_util.hpp"

using crypto::Pkcs7Error;
using crypto::Pkcs7Padding;
using crypto_test::Bytes;
using crypto_test::hex;

namespace {

// The filler 0x41 is 65, more than a block of 16 can be padded with, so body bytes are never
// mistaken for padding.
Bytes with_tail(std::size_t body, const Bytes& tail) {
    Bytes out(body + tail.size(), 0x41);
    std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(body));
    return out;
}

}  // namespace

TEST(Pkcs7, Pad) {
    const Pkcs7Padding p(16);
    struct Case { std::size_t len; std::size_t added; };
    // Input that already fills a block gains a whole block: 16 bytes become 32, just as 17 do with
    // 15 added.
    for (const auto& c : {Case{15, 1}, Case{16, 16}, Case{0, 16}, Case{17, 15}}) {
        Bytes data(c.len, 0x41);
        p.pkcs7_pad(data);
        EXPECT_EQ(data, with_tail(c.len, Bytes(c.added, static_cast<std::uint8_t>(c.added)))) << c.len;
    }
}

// The three removals give the same results and errors on every input; unpad_all goes on from there.
TEST(Pkcs7, Removals) {
    const auto length = Pkcs7Error{Pkcs7Error::Kind::InvalidDataLength};
    const auto padding = Pkcs7Error{Pkcs7Error::Kind::InvalidPadding};
    struct Case {
        const char* name;
        Bytes input;
        tl::expected<Bytes, Pkcs7Error> once;
    };
    // The 15 and 17 byte inputs end in 01, a valid padding by itself, so the length alone must
    // cause their error. In the last row the final 03 claims three bytes, and the 02 among them
    // breaks it.
    const Case cases[] = {
        {"one block of padding", Bytes(16, 0x10), Bytes{}},
        {"one byte", with_tail(15, {0x01}), Bytes(15, 0x41)},
        {"two blocks", with_tail(16, Bytes(16, 0x10)), Bytes(16, 0x41)},
        {"empty", Bytes{}, tl::unexpected(length)},
        {"15 bytes", Bytes(15, 1), tl::unexpected(length)},
        {"17 bytes", Bytes(17, 1), tl::unexpected(length)},
        {"last byte 0", with_tail(15, {0x00}), tl::unexpected(padding)},
        {"last byte 0x11", with_tail(15, {0x11}), tl::unexpected(padding)},
        {"03 03 02 03", with_tail(12, hex("03030203")), tl::unexpected(padding)},
    };
    const Pkcs7Padding p(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in_place = c.input;
        const auto r = p.pkcs7_unpad(in_place);
        EXPECT_EQ(r.has_value(), c.once.has_value());
        if (c.once) {
            EXPECT_EQ(in_place, *c.once);
        } else {
            EXPECT_EQ(r.error(), c.once.error());
            EXPECT_EQ(in_place, c.input);  // untouched on failure
        }
        EXPECT_EQ(p.pkcs7_unpad_ct(c.input), c.once);
        Bytes all = c.input;
        const auto r_all = p.pkcs7_unpad_all(all);
        // Successes are not compared, since unpad_all may strip further layers after the first.
        if (!c.once) {
            EXPECT_EQ(r_all.error(), c.once.error());
        }
    }
    EXPECT_EQ(length.display(), "PKCS7: 无效的数据长度");
    EXPECT_EQ(padding.display(), "PKCS7: 无效的填充");
}

TEST(Pkcs7, UnpadAllRepeats) {
    const Pkcs7Padding p(16);
    // Two layers come off, 32 to 16 to 0. Running empty after a removal counts as success, though
    // empty input is an error.
    Bytes twice(32, 0x10);
    ASSERT_TRUE(p.pkcs7_unpad_all(twice));
    EXPECT_TRUE(twice.empty());
    // Sixteen 0x10 go first, then the block ending 02 02 is a padding of two as well.
    Bytes nested = with_tail(14, {0x02, 0x02});
    nested.insert(nested.end(), 16, 0x10);
    ASSERT_TRUE(p.pkcs7_unpad_all(nested));
    EXPECT_EQ(nested, Bytes(14, 0x41));
}

TEST(Pkcs7, RoundTripAllBlockSizes) {
    std::mt19937_64 rng(1);
    // 255 is the largest count one padding byte can hold.
    for (std::uint64_t b = 1; b <= 255; ++b) {
        const Pkcs7Padding p(b);
        const Bytes data = crypto_test::random_bytes(rng, rng() % 600);
        Bytes padded = data;
        p.pkcs7_pad(padded);
        ASSERT_EQ(padded.size() % b, 0u);
        // This call must come before pkcs7_unpad, which shortens padded in place.
        EXPECT_EQ(p.pkcs7_unpad_ct(padded).value(), data) << b;
        ASSERT_TRUE(p.pkcs7_unpad(padded)) << b;
        EXPECT_EQ(padded, data) << b;
    }
    Bytes data(5, 1);
    // With block size 0, padding leaves the data alone and removal reports a length error.
    Pkcs7Padding(0).pkcs7_pad(data);
    EXPECT_EQ(data.size(), 5u);
    EXPECT_EQ(Pkcs7Padding(0).pkcs7_unpad(data).error(), Pkcs7Error{Pkcs7Error::Kind::InvalidDataLength});
}
