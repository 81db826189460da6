// Points, their encodings, the projective formulas and the multiplications with their tables.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "crypto/sm2/curve.hpp"
#include "crypto/sm2/table.hpp"
#include "sm2_test_support.hpp"

using namespace crypto;
using namespace crypto::sm2;
using namespace sm2_test;

namespace {

const AffinePoint kG = AffinePoint::generator();
const BigInt kN = CurveParams::sm2p256v1().n;

Scalar scalar(std::int64_t v) { return Scalar(BigInt::from_i64(v)); }
// Dereferences without a check, and to_affine() is empty for the identity, so pass only finite
// points. Results that may be the identity are tested with is_identity() instead.
AffinePoint affine(const ProjectivePoint& p) { return *p.to_affine(); }

// Plain double-and-add with the projective formulas, the reference for the windowed methods.
ProjectivePoint double_and_add(const AffinePoint& p, const Scalar& k) {
    // Bits are read from the most significant byte down. For k = 5 the tail 101 takes the sum
    // through G, 2G and 4G + G. Leading zero bits only double the identity, which stays the
    // identity.
    ProjectivePoint acc = ProjectivePoint::identity();
    for (std::uint8_t byte : k.to_bytes())
        for (int bit = 7; bit >= 0; --bit) {
            acc = acc.dbl();
            if ((byte >> bit) & 1) acc = acc.add_mixed(p);
        }
    return acc;
}

}  // namespace

TEST(Sm2Point, Encodings) {
    const std::string gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
    const std::string gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
    const std::string p_hex = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
    const Bytes uncompressed = hex("04" + gx + gy);
    EXPECT_EQ(encode_uncompressed_point(kG), uncompressed);
    EXPECT_EQ(*decode_uncompressed_point(uncompressed), kG);
    // The lead byte carries the parity of y. Gy ends in A0 and is even, hence 02. With 03 the
    // decoder must pick the other root, p − Gy, which is odd because p is odd.
    Bytes compressed = hex("02" + gx);
    EXPECT_EQ(encode_compressed_point(kG), compressed);
    EXPECT_EQ(*decode_point(compressed), kG);
    compressed[0] = 0x03;
    EXPECT_EQ(*decode_point(compressed), (AffinePoint{kG.x, kG.y.neg()}));

    // p is the smallest value that is not a field element. A decoder that reduced it would read 0,
    // so these inputs must fail on the coordinate itself, before the curve equation is looked at.
    const Bytes x_is_p = hex("04" + p_hex + gy);
    const Bytes y_is_p = hex("04" + gx + p_hex);
    const Bytes compressed_x_is_p = hex("02" + p_hex);
    Bytes off_curve = uncompressed;
    // Byte 64 is the last of y: one lead byte, then 32 for x and 32 for y. The change stays below
    // p, so the range check passes and the curve check has to catch it.
    off_curve[64] ^= 1;  // Gy + 1, since Gy is even
    // x = 3 has no point: 27 − 9 + b is not a square
    Bytes no_root(33, 0);
    no_root[0] = 0x02;
    no_root[32] = 3;
    // Confirms the premise of the "no square root" row: if 18 + b had a root, x = 3 would decode
    // to a point and that row would test nothing.
    ASSERT_FALSE(FieldElement::from_u64(27).sub(FieldElement::from_u64(9)).add(FieldElement(CurveParams::sm2p256v1().b)).sqrt());
    // Keeps the full 65 bytes, so the length check passes and the lead byte alone is at fault.
    Bytes format_02 = uncompressed;
    format_02[0] = 0x02;

    struct Case {
        const char* name;
        bool compressed_decoder;
        Bytes input;
        const char* error;
    };
    // The two wrong-length rows are filled with 04, so their lead byte is valid and only the
    // length can be refused.
    const Case cases[] = {
        {"65 bytes to the compressed decoder", true, uncompressed, "invalid parameter: invalid compressed point length"},
        {"short uncompressed", false, Bytes(64, 4), "invalid parameter: invalid uncompressed point length"},
        {"long uncompressed", false, Bytes(66, 4), "invalid parameter: invalid uncompressed point length"},
        {"uncompressed led by 02", false, format_02, "invalid parameter: invalid uncompressed point format"},
        {"x = p", false, x_is_p, "invalid parameter: invalid x coordinate"},
        {"y = p", false, y_is_p, "invalid parameter: invalid y coordinate"},
        {"compressed x = p", true, compressed_x_is_p, "invalid parameter: invalid x coordinate"},
        {"y + 1", false, off_curve, "point not on curve"},
        {"no square root", true, no_root, "point not on curve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.compressed_decoder ? decode_point(c.input) : decode_uncompressed_point(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // 33 bytes is the right length for a compressed point, so this reaches the format check that
    // the length errors above stop short of.
    Bytes led_by_04(33, 0);
    led_by_04[0] = 0x04;
    EXPECT_EQ(decode_point(led_by_04).error().display(), "invalid parameter: invalid compressed point format");
}

TEST(Sm2Point, ProjectiveFormulas) {
    const ProjectivePoint g = ProjectivePoint::from_affine(kG);
    const ProjectivePoint id = ProjectivePoint::identity();
    EXPECT_FALSE(id.to_affine());
    const FieldElement lambda = FieldElement::from_u64(987654321);
    // Coordinates are homogeneous, x = X/Z and y = Y/Z, so scaling the whole triple by lambda
    // leaves the point alone. Jacobian triples would scale by lambda² and lambda³ instead.
    EXPECT_EQ(affine(ProjectivePoint{kG.x.mul(lambda), kG.y.mul(lambda), lambda}), kG);
    // an identity operand gives the other operand back unchanged
    const ProjectivePoint g2 = g.dbl();
    // Compares single coordinates, because == on points would also accept a rescaled triple.
    EXPECT_EQ(g2.add(id).x, g2.x);
    EXPECT_EQ(g2.add(id).z, g2.z);
    EXPECT_EQ(id.add(g2).z, g2.z);
    const ProjectivePoint sum = g.add(g.negate());
    EXPECT_TRUE(sum.is_identity());
    EXPECT_EQ(sum.y, FieldElement::from_u64(1));
    EXPECT_EQ(g.add(g).x, g2.x);  // add delegates to the doubling: the same triple
    EXPECT_EQ(g.add(g).z, g2.z);
    EXPECT_TRUE(id.dbl().is_identity());
    const ProjectivePoint m = id.add_mixed(kG);
    EXPECT_TRUE(m.x == kG.x && m.y == kG.y && m.z == FieldElement::from_u64(1));
    // Adding a point to itself or to its negative are the exceptional cases of addition: the x
    // coordinates coincide, so the chord has no usable slope. The mixed form has to end in the
    // double and in the identity.
    EXPECT_EQ(g.add_mixed(kG), g2);
    EXPECT_TRUE(g.add_mixed(AffinePoint{kG.x, kG.y.neg()}).is_identity());
    // With the flag true the accumulator's own z comes back, as needed when a window's digit is
    // zero and there is nothing to add.
    EXPECT_EQ(g.add_mixed_or_keep(kG, true).z, g.z);
    // equality is projective
    const FieldElement two = FieldElement::from_u64(2);
    EXPECT_EQ(g, (ProjectivePoint{kG.x.mul(two), kG.y.mul(two), two}));
    // Z = 0 marks the identity whatever nonzero Y goes with it, so Y = 5 must still compare equal.
    EXPECT_EQ(id, (ProjectivePoint{FieldElement(), FieldElement::from_u64(5), FieldElement()}));
    EXPECT_FALSE(g == id);
    // mixed and full additions agree, and match the core's Jacobian sums
    const ProjectivePoint g3 = g2.add(g);
    EXPECT_EQ(g3, g2.add_mixed(kG));
    EXPECT_EQ(ProjectivePoint::from_jacobian(g3.to_jacobian()), g3);
    EXPECT_EQ(affine(g3), affine(scalar_mul_base(scalar(3))));
}

TEST(Sm2Point, Multiplication) {
    const ProjectivePoint g = ProjectivePoint::from_affine(kG);
    EXPECT_TRUE(scalar_mul_base(Scalar()).is_identity());
    EXPECT_TRUE(scalar_mul(g, Scalar()).is_identity());
    EXPECT_TRUE(scalar_mul(ProjectivePoint::identity(), scalar(5)).is_identity());
    EXPECT_EQ(affine(scalar_mul_base(scalar(1))), kG);
    EXPECT_EQ(affine(scalar_mul_base(Scalar(kN - BigInt::from_u64(1)))), (AffinePoint{kG.x, kG.y.neg()}));
    // 32 recodes as −32 + 1·64, and is entry 32 of window 0
    std::uint32_t m, sign;
    // Each call overwrites m with the digit's magnitude and sign with 1 for a negative digit.
    // Magnitudes reach 32, which is why a window stores 32 multiples.
    crypto::sm2::core::recode_digit(scalar(32).core(), 6, 0, m, sign);
    EXPECT_EQ(m, 32u);
    EXPECT_EQ(sign, 1u);
    crypto::sm2::core::recode_digit(scalar(32).core(), 6, 1, m, sign);
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(sign, 0u);
    EXPECT_EQ(affine(scalar_mul_base(scalar(32))), fixed_base_table().windows[0][31]);
    // bits 245 … 251 set: a zero digit with its sign set in window 41
    Bytes window41(32, 0);
    // Byte 0 holds bits 248 to 255 and byte 1 bits 240 to 247. Window 41 takes bits 246 to 251
    // plus bit 245 from below: −32 + 16 + 8 + 4 + 2 + 1 + 1 = 0. This "minus zero" must add
    // nothing, and m − 1 would be no valid index.
    window41[0] = 0x0F;
    window41[1] = 0xE0;
    const Scalar k41 = *Scalar::from_bytes(window41);
    crypto::sm2::core::recode_digit(k41.core(), 6, 41, m, sign);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(sign, 1u);
    EXPECT_EQ(affine(scalar_mul_base(k41)), affine(double_and_add(kG, k41)));
    // n − 1 has top digit 16
    crypto::sm2::core::recode_digit(Scalar(kN - BigInt::from_u64(1)).core(), 6, 42, m, sign);
    EXPECT_EQ(m, 16u);

    std::mt19937_64 rng(9);
    // The same point as g with Z = 77, so scalar_mul is also run on a base that is not normalised.
    const ProjectivePoint scaled{kG.x.mul(FieldElement::from_u64(77)), kG.y.mul(FieldElement::from_u64(77)),
                                 FieldElement::from_u64(77)};
    for (int i = 0; i < 8; ++i) {
        Bytes b(32);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        // 32 random bytes can be n or more, hence the reducing constructor. The fixed seed keeps a
        // failure repeatable.
        const Scalar k = Scalar::from_bytes_reduced(b);
        const AffinePoint expected = affine(double_and_add(kG, k));
        EXPECT_EQ(affine(scalar_mul_base(k)), expected);
        EXPECT_EQ(affine(scalar_mul(g, k)), expected);
        EXPECT_EQ(affine(scalar_mul(scaled, k)), expected);
    }
}

TEST(Sm2Point, Tables) {
    const FixedBaseTable& shared = fixed_base_table();
    // 43 windows of 6 bits cover 258 bits, so the top window of a 256-bit scalar ends in two zero
    // bits and no carry is left over.
    ASSERT_EQ(shared.windows.size(), 43u);
    // built point by point with the projective formulas, the table is the same as the shared one
    const FixedBaseTable built = build_fixed_base_table();
    ASSERT_EQ(built.windows.size(), 43u);
    for (std::size_t i = 0; i < 43; ++i) {
        ASSERT_EQ(built.windows[i].size(), 32u);
        EXPECT_EQ(built.windows[i], shared.windows[i]) << "window " << i;
    }
    // window i entry 1 is 2^(6i)·G
    Bytes k(32, 0);
    k[0] = 0x10;  // 2^252
    EXPECT_EQ(shared.windows[42][0], affine(scalar_mul_base(*Scalar::from_bytes(k))));
    EXPECT_EQ(window_lookup(shared.windows[3], 5), shared.windows[3][4]);
    AffinePoint untouched = kG;
    // An affine entry cannot represent the identity, so digit 0 is signalled by returning true
    // with the output left alone. The flag has the same sense as the one add_mixed_or_keep takes.
    EXPECT_TRUE(window_lookup_into(shared.windows[3], 0, untouched));
    EXPECT_EQ(untouched, kG);
    EXPECT_FALSE(window_lookup_into(shared.windows[3], 2, untouched));
    EXPECT_EQ(untouched, shared.windows[3][1]);

    const ProjectivePoint g = ProjectivePoint::from_affine(kG);
    const MultiplesTable t = build_multiples_table(g);
    ASSERT_EQ(t.entries.size(), 32u);
    // Entries are projective and may be scaled differently from the fixed-base result, so both
    // sides are brought to affine form first. Entry j sits at index j − 1.
    for (std::uint32_t j : {1u, 2u, 17u, 32u}) EXPECT_EQ(affine(t.entries[j - 1]), affine(scalar_mul_base(scalar(j))));
    EXPECT_TRUE(multiples_lookup(t, 0).is_identity());
    EXPECT_EQ(multiples_lookup(t, 7), t.entries[6]);
    // Digits outside 1 to 32 select no entry and hand back the third argument, unlike
    // multiples_lookup, where 0 yields the identity.
    EXPECT_EQ(multiples_select(t, 0, g), g);
    EXPECT_EQ(multiples_select(t, 33, g), g);
    EXPECT_EQ(multiples_select(t, 3, g), t.entries[2]);
}

TEST(Sm2Point, ConcurrentFirstUse) {
    // several threads asking for the shared table at once all get the same one
    std::vector<const FixedBaseTable*> seen(4);
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while threads run. Each thread writes
    // only its own slot of a vector that is never resized, so no lock is needed, and the joins
    // come before the reads.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &fixed_base_table(); });
    for (auto& th : threads) th.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}
