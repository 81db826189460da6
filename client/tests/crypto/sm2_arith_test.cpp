// Field, scalar and point operations of the client's SM2 engine, on the rules callers can see.

#include <gtest/gtest.h>

#include "client_crypto/sm2/p256_ecc.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::hex;
using ctest::to_hex;

const Bytes kP = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
const Bytes kN = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
const Bytes kGx = hex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
const Bytes kGy = hex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");

FieldElem mont(const Bytes& be) { return sm2_field_to_mont(sm2_field_from_bytes(be)); }
std::string plain_hex(const FieldElem& m) { return to_hex(sm2_field_to_bytes(sm2_field_from_mont(m))); }
ScalarElem scalar(const Bytes& be) { return sm2_scalar_from_bytes(be); }
ScalarElem small(std::uint64_t v) { return ScalarElem{{v, 0, 0, 0}}; }
std::string scalar_hex(const ScalarElem& s) { return to_hex(sm2_scalar_to_bytes(s)); }

std::string affine_hex(const JacobianPoint& p) { return to_hex(sm2_encode_point(p, false)); }

TEST(Sm2Field, BytesAndMontgomeryForm) {
    // any length: the last 32 bytes count, fewer are padded in front, nothing is reduced
    Bytes long_input = hex("AB");
    long_input.insert(long_input.end(), kGx.begin(), kGx.end());
    EXPECT_EQ(to_hex(sm2_field_to_bytes(sm2_field_from_bytes(long_input))), to_hex(kGx));
    EXPECT_EQ(to_hex(sm2_field_to_bytes(sm2_field_from_bytes(hex("0102")))), std::string(60, '0') + "0102");
    EXPECT_TRUE(sm2_field_is_zero(sm2_field_from_bytes({})));
    EXPECT_EQ(to_hex(sm2_field_to_bytes(sm2_field_from_bytes(kP))), to_hex(kP));
    // entering Montgomery form reduces values at or above p
    EXPECT_TRUE(sm2_field_is_zero(mont(kP)));
    const Bytes p_plus_5 = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0000000100000000 00000004");
    EXPECT_EQ(plain_hex(mont(p_plus_5)), std::string(63, '0') + "5");
    EXPECT_EQ(plain_hex(sm2_field_one()), std::string(63, '0') + "1");
}

TEST(Sm2Field, InversionRootsAndHalving) {
    const FieldElem one = sm2_field_one();
    EXPECT_TRUE(sm2_field_is_zero(sm2_field_invert(sm2_field_zero())));
    EXPECT_TRUE(sm2_field_equal(sm2_field_invert(one), one));
    std::mt19937 rng(3);
    for (int i = 0; i < 8; ++i) {
        FieldElem x = mont(ctest::random_bytes(rng, 32));
        if (sm2_field_is_zero(x)) continue;
        EXPECT_TRUE(sm2_field_equal(sm2_field_mul(x, sm2_field_invert(x)), one));
        // x² is a square; its root is ±x (no parity rule)
        auto root = sm2_field_sqrt(sm2_field_square(x));
        ASSERT_TRUE(root);
        EXPECT_TRUE(sm2_field_equal(*root, x) || sm2_field_equal(*root, sm2_field_neg(x)));
        EXPECT_TRUE(sm2_field_equal(sm2_field_double(sm2_field_half(x)), x));
        EXPECT_TRUE(sm2_field_equal(sm2_field_triple(x), sm2_field_add(x, sm2_field_double(x))));
        EXPECT_TRUE(sm2_field_equal(sm2_field_sub(sm2_field_add(x, one), one), x));
    }
    EXPECT_TRUE(sm2_field_equal(sm2_field_double(sm2_field_half(one)), one));
    EXPECT_TRUE(sm2_field_is_zero(sm2_field_neg(sm2_field_zero())));
    // p ≡ 3 (mod 4), so −1 has no root
    auto none = sm2_field_sqrt(sm2_field_neg(one));
    ASSERT_FALSE(none);
    EXPECT_EQ(sm2_error_text(none.error()), "field elem sqrt error");
    // pow with exponent 3 is x·x·x
    const std::uint64_t three[4] = {3, 0, 0, 0};
    const FieldElem g = mont(kGx);
    EXPECT_TRUE(sm2_field_equal(sm2_field_pow(g, three), sm2_field_mul(g, sm2_field_square(g))));
}

TEST(Sm2Scalar, ModularRules) {
    const ScalarElem n = scalar(kN);
    const ScalarElem n_minus_1 = sm2_scalar_sub(sm2_scalar_sub(n, small(0)), small(1));
    EXPECT_TRUE(sm2_scalar_is_zero(sm2_scalar_add(n_minus_1, small(1))));
    EXPECT_EQ(scalar_hex(sm2_scalar_sub(small(0), small(1))), to_hex(sm2_scalar_to_bytes(n_minus_1)));
    std::mt19937 rng(4);
    for (int i = 0; i < 8; ++i) {
        ScalarElem x = sm2_scalar_mul(scalar(ctest::random_bytes(rng, 32)), small(1));  // reduced
        if (sm2_scalar_is_zero(x)) continue;
        EXPECT_TRUE(sm2_scalar_equal(sm2_scalar_mul(x, sm2_scalar_invert(x)), small(1)));
        EXPECT_TRUE(sm2_scalar_equal(sm2_scalar_from_mont(sm2_scalar_to_mont(x)), x));
    }
    EXPECT_TRUE(sm2_scalar_equal(sm2_scalar_mul(n_minus_1, sm2_scalar_invert(n_minus_1)), small(1)));
    EXPECT_TRUE(sm2_scalar_is_zero(sm2_scalar_invert(small(0))));
    // unreduced inputs: all-ones 256 bits is 2^256 − 1 ≡ (2^256 − 1 − n) mod n
    const ScalarElem ones = scalar(Bytes(32, 0xFF));
    const std::uint64_t one_exp[4] = {1, 0, 0, 0};
    const ScalarElem reduced = sm2_scalar_pow(ones, one_exp);
    EXPECT_EQ(scalar_hex(reduced), "000000010000000000000000000000008DFC2094DE39FAD4AC440BF6C62ABEDC");
    EXPECT_TRUE(sm2_scalar_equal(sm2_scalar_mul(ones, small(1)), reduced));
}

TEST(Sm2Point, ArithmeticRules) {
    const JacobianPoint g = sm2_point_generator();
    EXPECT_EQ(affine_hex(g), "04" + to_hex(kGx) + to_hex(kGy));
    EXPECT_TRUE(sm2_point_on_curve(g));
    EXPECT_TRUE(sm2_point_on_curve(sm2_point_infinity()));
    JacobianPoint bent = g;
    bent.y = sm2_field_add(bent.y, sm2_field_one());
    EXPECT_FALSE(sm2_point_on_curve(bent));
    EXPECT_FALSE(sm2_affine_on_curve(bent.x, bent.y));
    EXPECT_TRUE(sm2_affine_on_curve(g.x, g.y));

    EXPECT_TRUE(sm2_point_is_infinity(sm2_point_add(g, sm2_point_negate(g))));
    EXPECT_TRUE(sm2_point_equal(sm2_point_add(g, g), sm2_point_double(g)));
    // the same point held with another Z is doubled, not sent to infinity
    const JacobianPoint two_g = sm2_point_double(g);
    const JacobianPoint three_g = sm2_point_add(two_g, g);
    const JacobianPoint also_three_g = sm2_point_add(g, two_g);
    EXPECT_FALSE(sm2_field_equal(three_g.z, sm2_point_normalize(three_g).z));
    EXPECT_TRUE(sm2_point_equal(sm2_point_add(three_g, sm2_point_normalize(also_three_g)), sm2_mul_base(small(6))));
    EXPECT_TRUE(sm2_point_equal(sm2_point_add(sm2_point_infinity(), g), g));

    EXPECT_TRUE(sm2_point_equal(sm2_mul_base(small(1)), g));
    EXPECT_TRUE(sm2_point_is_infinity(sm2_mul_base(small(0))));
    EXPECT_TRUE(sm2_point_is_infinity(sm2_mul_base(scalar(kN))));
    EXPECT_TRUE(sm2_point_equal(sm2_mul_base(small(256)), sm2_mul_point(g, small(256))));
    // a normalised point at infinity is (0, 0, 1)
    const JacobianPoint norm_inf = sm2_point_normalize(sm2_point_infinity());
    EXPECT_TRUE(sm2_field_is_zero(norm_inf.x) && sm2_field_is_zero(norm_inf.y));
    EXPECT_TRUE(sm2_field_equal(norm_inf.z, sm2_field_one()));

    std::mt19937 rng(5);
    for (int i = 0; i < 6; ++i) {
        const ScalarElem k = scalar(ctest::random_bytes(rng, 32));
        EXPECT_TRUE(sm2_point_equal(sm2_mul_point(g, k), sm2_mul_base(k)));
    }
}

TEST(Sm2Point, Encodings) {
    const JacobianPoint g = sm2_point_generator();
    EXPECT_EQ(to_hex(sm2_encode_point(g, true)), "02" + to_hex(kGx));  // Gy is even
    std::mt19937 rng(6);
    for (int i = 0; i < 6; ++i) {
        const JacobianPoint p = sm2_mul_base(scalar(ctest::random_bytes(rng, 32)));
        for (bool compressed : {true, false}) {
            auto back = sm2_decode_point(sm2_encode_point(p, compressed));
            ASSERT_TRUE(back);
            EXPECT_TRUE(sm2_point_equal(*back, p));
        }
    }
    // the wrong parity prefix gives p − y
    auto odd = sm2_decode_point(hex("03" + to_hex(kGx)));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(sm2_point_equal(*odd, sm2_point_negate(g)));

    struct Case {
        const char* name;
        Bytes input;
        Sm2ErrorKind error;
    };
    Bytes x_without_root = kGx;
    // find an x whose right-hand side is not a square
    for (std::uint8_t t = 0;; ++t) {
        x_without_root[31] = t;
        FieldElem x = mont(x_without_root);
        FieldElem w = sm2_field_add(sm2_field_mul(sm2_field_add(sm2_field_square(x), sm2_curve_a()), x), sm2_curve_b());
        if (!sm2_field_sqrt(w)) break;
    }
    Bytes uncompressed_64 = sm2_encode_point(g, false), uncompressed_66 = uncompressed_64;
    uncompressed_64.pop_back();
    uncompressed_66.push_back(0);
    const Case cases[] = {
        {"empty", {}, Sm2ErrorKind::InvalidPublicKey},
        {"single zero", hex("00"), Sm2ErrorKind::InvalidPublicKey},
        {"0x04 with 64 bytes", uncompressed_64, Sm2ErrorKind::InvalidPublicKey},
        {"0x04 with 66 bytes", uncompressed_66, Sm2ErrorKind::InvalidPublicKey},
        {"0x02 with 65 bytes", hex("02" + to_hex(kGx) + to_hex(kGy)), Sm2ErrorKind::InvalidPublicKey},
        {"unknown prefix", hex("05" + to_hex(kGx)), Sm2ErrorKind::InvalidPublicKey},
        {"x without a point", hex("02" + to_hex(x_without_root)), Sm2ErrorKind::FieldSqrt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_decode_point(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // an uncompressed pair off the curve decodes; the point test is the key constructors' business
    Bytes off = sm2_encode_point(g, false);
    off[64] ^= 1;
    auto decoded = sm2_decode_point(off);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(sm2_point_on_curve(*decoded));
}

TEST(Sm2Error, TextsAreFixed) {
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::PointNotOnCurve), "the point not on curve");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::ZeroNoInversionInField), "zero has no inversion in filed");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::FieldElemLength), "a SCA-256 field element must be 32-byte long");
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::InvalidInputLength), "invalid input length");
    std::ostringstream out;
    out << Sm2ErrorKind::KdfHash;
    EXPECT_EQ(out.str(), "KDF hash error");
}

}  // namespace
