// Field elements, scalars and the curve record at the edges of their ranges.

#include <gtest/gtest.h>

#include <set>

#include "crypto/sm2/curve.hpp"
#include "crypto/sm2/field.hpp"
#include "crypto/sm2/scalar.hpp"
#include "sm2_test_support.hpp"

using namespace crypto;
using namespace crypto::sm2;
using namespace sm2_test;

namespace {

// Spelled out here instead of read from CurveParams, so that the Record test can hold the
// library's own p and n against an independent copy.
const BigInt kP = *BigInt::from_hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
const BigInt kN = *BigInt::from_hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

// The result of to_fixed_bytes is dereferenced unchecked, so v must be non-negative and below
// 2^256.
Bytes be32(const BigInt& v) { return *v.to_fixed_bytes(32); }
BigInt i64(std::int64_t v) { return BigInt::from_i64(v); }
FieldElement fe(std::int64_t v) { return FieldElement(i64(v)); }

}  // namespace

TEST(Sm2Field, Construction) {
    struct Case {
        const char* name;
        BigInt input;
        BigInt expected;
    };
    // Inputs on both sides of the range must land in [0, p). For -p - 2 a plain signed remainder
    // would leave -2; the expected value is p - 2.
    const Case cases[] = {
        {"minus one", i64(-1), kP - i64(1)},
        {"p", kP, BigInt()},
        {"2p + 3", kP + kP + i64(3), i64(3)},
        {"-p - 2", BigInt() - kP - i64(2), kP - i64(2)},
        {"in range", i64(12345), i64(12345)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FieldElement(c.input).to_integer(), c.expected);
    }
    EXPECT_EQ(Scalar(i64(-1)).to_integer(), kN - i64(1));
    EXPECT_EQ(Scalar(kN + i64(7)).to_integer(), i64(7));
}

// Two readers with different rules: from_bytes wants exactly 32 bytes holding a value below the
// modulus, while from_bytes_reduced takes other lengths too and reduces, so p itself is refused by
// the first and becomes 0 in the second.
TEST(Sm2Field, ByteForms) {
    EXPECT_EQ(FieldElement::from_bytes(be32(kP - i64(1)))->to_integer(), kP - i64(1));
    EXPECT_FALSE(FieldElement::from_bytes(be32(kP)));
    EXPECT_FALSE(FieldElement::from_bytes(Bytes(31)));
    EXPECT_FALSE(FieldElement::from_bytes(Bytes(33)));
    EXPECT_TRUE(FieldElement::from_bytes_reduced({}).is_zero());
    EXPECT_TRUE(FieldElement::from_bytes_reduced(be32(kP)).is_zero());
    // 33 bytes with a leading zero, holding p + 5, which reduces to 5.
    EXPECT_EQ(FieldElement::from_bytes_reduced(*(kP + i64(5)).to_fixed_bytes(33)), fe(5));
    Bytes one(32, 0);
    one[31] = 1;
    EXPECT_EQ(Bytes(fe(1).to_vec()), one);
    EXPECT_EQ(fe(1).to_bytes()[31], 1);

    EXPECT_FALSE(Scalar::from_bytes(be32(kN)));
    EXPECT_TRUE(Scalar::from_bytes_reduced(be32(kN)).is_zero());
    EXPECT_EQ(Scalar::from_bytes(be32(kN - i64(1)))->to_integer(), kN - i64(1));
    EXPECT_FALSE(Scalar::from_bytes(Bytes(31)));
}

TEST(Sm2Field, Arithmetic) {
    const FieldElement top = fe(-1);  // p − 1
    EXPECT_TRUE(top.add(fe(1)).is_zero());
    EXPECT_EQ(fe(0).sub(fe(1)), top);
    // Zero has no inverse; invert gives back zero for it instead of an error, so callers that must
    // not divide by zero have to test for it first.
    EXPECT_TRUE(fe(0).invert().is_zero());
    EXPECT_EQ(fe(1).invert(), fe(1));
    for (std::int64_t v : {2, 3, 12345, -7}) EXPECT_EQ(fe(v).mul(fe(v).invert()), fe(1)) << v;
    EXPECT_TRUE(fe(0).sqrt()->is_zero());
    // 4 has the two roots 2 and p - 2; the one returned is pinned here, as it is for 9 below.
    EXPECT_EQ(*fe(4).sqrt(), fe(2));
    EXPECT_EQ(*fe(9).sqrt(), fe(3));
    // p leaves 3 when divided by 4 (its last byte is FF), so -1 is not a square and the result is
    // empty.
    EXPECT_FALSE(top.sqrt());
    // Zero to the power zero comes out as 0 here, not the customary 1.
    EXPECT_TRUE(fe(0).pow(BigInt()).is_zero());
    EXPECT_EQ(fe(3).pow(i64(5)), fe(243));
    // Fermat: a^(p-1) = 1 for non-zero a. The exponent -1 on the next line must therefore give the
    // inverse.
    EXPECT_EQ(fe(3).pow(kP - i64(1)), fe(1));
    EXPECT_EQ(fe(3).pow(i64(-1)), fe(3).invert());

    const Scalar sn(kN - i64(1));
    EXPECT_TRUE(sn.add(Scalar::from_u64(1)).is_zero());
    EXPECT_EQ(Scalar().sub(Scalar::from_u64(1)), sn);
    // n - 1 stands for -1, so its square is 1.
    EXPECT_EQ(sn.mul(sn), Scalar::from_u64(1));
    EXPECT_EQ(Scalar::from_u64(7).mul(Scalar::from_u64(7).invert()), Scalar::from_u64(1));
    EXPECT_TRUE(Scalar().invert().is_zero());
    EXPECT_EQ(Scalar::from_u64(2).pow(i64(10)), Scalar::from_u64(1024));
}

TEST(Sm2Field, RandomScalars) {
    // a source whose first draws are 0 and n: both are drawn again
    int calls = 0;
    RandomSource source = [&](std::span<std::uint8_t> out) {
        const Bytes value = calls == 0 ? Bytes(32, 0) : calls == 1 ? be32(kN) : be32(kN - i64(1));
        ++calls;
        // This writes 32 bytes whatever the size of out, so the caller has to ask for at least
        // that many.
        std::copy(value.begin(), value.end(), out.begin());
        return true;
    };
    EXPECT_EQ(Scalar::random(source)->to_integer(), kN - i64(1));
    // One call for each draw: 0, n, then n - 1. Reducing n instead of drawing again would have
    // produced a zero scalar.
    EXPECT_EQ(calls, 3);
    std::set<crypto::sm2::core::Bytes32> seen;
    for (int i = 0; i < 20; ++i) {
        auto s = Scalar::random();
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->is_zero());
        seen.insert(s->to_bytes());
    }
    EXPECT_EQ(seen.size(), 20u);
    // A source that reports failure ends the draw with an error, unlike an out-of-range value,
    // which leads to another draw.
    RandomSource broken = [](std::span<std::uint8_t>) { return false; };
    EXPECT_EQ(Scalar::random(broken).error().kind, Sm2Error::Kind::RandomGeneration);
}

TEST(Sm2Curve, Record) {
    CurveParams a = CurveParams::sm2p256v1(), b = CurveParams::sm2p256v1();
    EXPECT_STREQ(a.name, "sm2p256v1");
    EXPECT_EQ(a.bits, 256u);
    EXPECT_EQ(a.a, a.p - i64(3));
    EXPECT_EQ(a.p, kP);
    EXPECT_EQ(a.n, kN);
    EXPECT_EQ(a.gx, b.gx);
    EXPECT_NE(a.gx.raw(), b.gx.raw());  // deep copies

    struct Case {
        const char* name;
        BigInt x, y;
        bool on_curve;
    };
    // Gx + p and Gx - p are congruent to Gx, so they would satisfy the equation after reduction;
    // they are refused because coordinates must already lie in [0, p). The origin fails since the
    // curve's b is not zero.
    const Case cases[] = {
        {"G", a.gx, a.gy, true},
        {"-G", a.gx, a.p - a.gy, true},
        {"origin", BigInt(), BigInt(), false},
        {"x + p", a.gx + a.p, a.gy, false},
        {"y + 1", a.gx, a.gy + i64(1), false},
        {"negative", a.gx - a.p, a.gy, false},
    };
    for (const Case& c : cases) EXPECT_EQ(a.is_on_curve(c.x, c.y), c.on_curve) << c.name;

    EXPECT_EQ(*coordinate_to_bytes(a, BigInt()), Bytes(32, 0));
    EXPECT_EQ(*coordinate_to_bytes(a, kP - i64(1)), be32(kP - i64(1)));
    // 01 followed by 32 zero bytes is 2^256, the smallest value that does not fit in 32 bytes.
    Bytes two_256(33, 0);
    two_256[0] = 1;
    auto err = coordinate_to_bytes(a, BigInt::from_bytes(two_256));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "invalid parameter: value exceeds coordinate size");
}
