// The fixed-width core against OpenSSL's BIGNUM and EC arithmetic on the same curve.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "crypto/sm2/core.hpp"

using namespace crypto::sm2::core;

namespace {

// These deleters hand each OpenSSL object to its matching free function, so an assertion that
// leaves a test early still releases everything.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;

Bn bn_of(const Bytes32& b) { return Bn(BN_bin2bn(b.data(), 32, nullptr)); }
// BN_bn2binpad pads on the left with zeros to exactly 32 bytes, so small values compare equal to
// the core's fixed-width output. BN_bn2bin would drop the leading zeros and shift the number.
Bytes32 bytes_of(const BIGNUM* b) {
    Bytes32 out;
    BN_bn2binpad(b, out.data(), 32);
    return out;
}

// Reference side of the comparisons: OpenSSL's SM2 group, its field prime p and its order n. One
// BN_CTX serves as scratch space for all calls, so an Oracle must not be shared between threads.
class Oracle {
public:
    Oracle() : group(EC_GROUP_new_by_curve_name(NID_sm2)), ctx(BN_CTX_new()) {
        p.reset(BN_new());
        n.reset(BN_new());
        EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get());
        // EC_GROUP_get0_order returns a pointer the group still owns, so the value is copied into
        // n rather than adopted.
        BN_copy(n.get(), EC_GROUP_get0_order(group.get()));
    }
    // k1·G + k2·Q as affine bytes, or nullopt at infinity.
    std::optional<std::pair<Bytes32, Bytes32>> mul(const Bytes32* k1, const Aff* q, const Bytes32* k2) const {
        // A null k1 drops the G term, and null q and k2 drop the Q term. The tests thus use one
        // function for k·G, k·Q and the double multiplication.
        EcPoint r(EC_POINT_new(group.get()));
        EcPoint qq(EC_POINT_new(group.get()));
        Bn g_scalar = k1 ? bn_of(*k1) : nullptr;
        Bn q_scalar = k2 ? bn_of(*k2) : nullptr;
        if (q) {
            Bn x = bn_of(fe_to_bytes(q->x)), y = bn_of(fe_to_bytes(q->y));
            EC_POINT_set_affine_coordinates(group.get(), qq.get(), x.get(), y.get(), ctx.get());
        }
        EC_POINT_mul(group.get(), r.get(), g_scalar.get(), q ? qq.get() : nullptr, q_scalar.get(), ctx.get());
        // Infinity has no affine coordinates. Returning nullopt matches affine_bytes, so the two
        // optionals can be compared directly, infinity included.
        if (EC_POINT_is_at_infinity(group.get(), r.get())) return std::nullopt;
        Bn x(BN_new()), y(BN_new());
        EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), y.get(), ctx.get());
        return std::make_pair(bytes_of(x.get()), bytes_of(y.get()));
    }
    std::unique_ptr<EC_GROUP, GroupFree> group;
    std::unique_ptr<BN_CTX, CtxFree> ctx;
    Bn p, n;
};

// Takes the low byte of each draw. The generators have fixed seeds, so a failing index can be
// reproduced by running the test again.
Bytes32 random_bytes(std::mt19937_64& rng) {
    Bytes32 b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Brings a Jacobian result into the form Oracle::mul returns. It also checks that each finite
// point lies on the curve, which covers the results of the scalar multiplications passed through
// it.
std::optional<std::pair<Bytes32, Bytes32>> affine_bytes(const Jac& p) {
    Aff a;
    if (!jac_to_affine(p, a)) return std::nullopt;
    EXPECT_TRUE(aff_on_curve(a));
    return std::make_pair(fe_to_bytes(a.x), fe_to_bytes(a.y));
}

// Loads the value without reducing it. Limbs are stored least significant first, so the number 2
// is {2, 0, 0, 0}.
Sc scalar_of(const BIGNUM* b) {
    Sc s;
    Bytes32 bytes = bytes_of(b);
    limbs_from_be(bytes, s.v);
    return s;
}

}  // namespace

TEST(Sm2Core, FieldArithmeticMatchesBignum) {
    Oracle o;
    std::mt19937_64 rng(7);
    Bn r(BN_new()), x(BN_new());
    for (int i = 0; i < 200; ++i) {
        Bytes32 ab = random_bytes(rng), bb = random_bytes(rng);
        if (i == 0) ab.fill(0xFF);  // 2^256 − 1 reduces on entry
        // The second round uses p − 1, the largest field element, as an operand.
        if (i == 1) bb = fe_to_bytes(fe_neg(fe_one()));
        Fe a = fe_from_bytes_reduce(ab), b = fe_from_bytes_reduce(bb);
        // The BIGNUM operands are made from the reduced elements, not from the raw random bytes,
        // so both sides start from the same residue.
        Bn ba = bn_of(fe_to_bytes(a)), bbn = bn_of(fe_to_bytes(b));
        BN_mod_mul(r.get(), ba.get(), bbn.get(), o.p.get(), o.ctx.get());
        EXPECT_EQ(fe_to_bytes(fe_mul(a, b)), bytes_of(r.get()));
        BN_mod_sqr(r.get(), ba.get(), o.p.get(), o.ctx.get());
        EXPECT_EQ(fe_to_bytes(fe_sqr(a)), bytes_of(r.get()));
        BN_mod_add(r.get(), ba.get(), bbn.get(), o.p.get(), o.ctx.get());
        EXPECT_EQ(fe_to_bytes(fe_add(a, b)), bytes_of(r.get()));
        BN_mod_sub(r.get(), ba.get(), bbn.get(), o.p.get(), o.ctx.get());
        EXPECT_EQ(fe_to_bytes(fe_sub(a, b)), bytes_of(r.get()));
        BN_mod_inverse(r.get(), ba.get(), o.p.get(), o.ctx.get());
        EXPECT_EQ(fe_to_bytes(fe_inv(a)), bytes_of(r.get()));
        // Halving must undo doubling; this line looks at the lowest limb, while LinearPathsAgree
        // compares whole elements.
        EXPECT_EQ(fe_half(fe_dbl(a)).v[0], a.v[0]);
        EXPECT_TRUE(fe_equal(fe_tpl(a), fe_add(fe_dbl(a), a)));
        bool ok = false;
        // A square has two roots, a and −a, and fe_sqrt may return either. Squaring the root again
        // avoids depending on the choice. The flag starts false so that it has to be set.
        Fe root = fe_sqrt(fe_sqr(a), ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(fe_equal(fe_sqr(root), fe_sqr(a)));
    }
}

TEST(Sm2Core, FieldEdges) {
    // Zero has no inverse, and fe_inv answers zero for it instead of failing.
    EXPECT_TRUE(fe_is_zero(fe_inv(fe_zero())));
    EXPECT_TRUE(fe_equal(fe_inv(fe_one()), fe_one()));
    EXPECT_TRUE(fe_is_zero(fe_neg(fe_zero())));
    EXPECT_TRUE(fe_is_zero(fe_add(fe_neg(fe_one()), fe_one())));
    // Starts true, so the check below fails unless fe_sqrt clears it.
    bool ok = true;
    fe_sqrt(fe_neg(fe_one()), ok);  // −1 is not a square since p ≡ 3 (mod 4)
    EXPECT_FALSE(ok);
    Bytes32 p_bytes{};
    // The encoding of p is the smallest one out of range: fe_from_bytes must refuse it, while
    // fe_from_bytes_reduce turns it into zero.
    limbs_to_be(kP.v, p_bytes);
    Fe out;
    EXPECT_FALSE(fe_from_bytes(p_bytes, out));
    EXPECT_TRUE(fe_is_zero(fe_from_bytes_reduce(p_bytes)));
    EXPECT_TRUE(aff_on_curve(generator()));
    // One half modulo p is (p + 1) / 2, reached here by halving 1 and by inverting 2.
    EXPECT_EQ(fe_to_bytes(fe_half(fe_one())), fe_to_bytes(fe_inv(fe_dbl(fe_one()))));
}

TEST(Sm2Core, ScalarArithmeticMatchesBignum) {
    Oracle o;
    std::mt19937_64 rng(11);
    Bn r(BN_new());
    for (int i = 0; i < 100; ++i) {
        Sc a = sc_from_bytes_reduce(random_bytes(rng)), b = sc_from_bytes_reduce(random_bytes(rng));
        Bn ba = bn_of(sc_to_bytes(a)), bbn = bn_of(sc_to_bytes(b));
        BN_mod_mul(r.get(), ba.get(), bbn.get(), o.n.get(), o.ctx.get());
        EXPECT_EQ(sc_to_bytes(sc_mul(a, b)), bytes_of(r.get()));
        BN_mod_inverse(r.get(), ba.get(), o.n.get(), o.ctx.get());
        EXPECT_EQ(sc_to_bytes(sc_inv(a)), bytes_of(r.get()));
        BN_mod_sub(r.get(), ba.get(), bbn.get(), o.n.get(), o.ctx.get());
        EXPECT_EQ(sc_to_bytes(sc_sub(a, b)), bytes_of(r.get()));
    }
    // edges: n − 1 + 1 = 0, 0 − 1 = n − 1, 2^256 − 1 reduces, long inputs reduce
    Sc n1 = sc_sub(sc_zero(), sc_one());
    // n1 was computed as 0 − 1, so it has to wrap to n − 1, and adding one has to wrap back to
    // zero.
    EXPECT_TRUE(sc_is_zero(sc_add(n1, sc_one())));
    // BN_dup allocates the copy that the lambda returns, and the temporary Bn takes ownership. It
    // lives to the end of the full expression, long enough for bytes_of to read it.
    EXPECT_EQ(sc_to_bytes(n1), bytes_of(Bn([&] {
                  BIGNUM* t = BN_dup(o.n.get());
                  BN_sub_word(t, 1);
                  return t;
              }()).get()));
    Bytes32 all_ones;
    all_ones.fill(0xFF);
    Bn big(BN_bin2bn(all_ones.data(), 32, nullptr));
    BN_nnmod(r.get(), big.get(), o.n.get(), o.ctx.get());
    EXPECT_EQ(sc_to_bytes(sc_from_bytes_reduce(all_ones)), bytes_of(r.get()));
    // 77 bytes is two 32-byte blocks and 13 more, so the reduction has to handle input that is
    // neither short nor a multiple of the scalar width.
    std::vector<std::uint8_t> long_input(77);
    for (auto& x : long_input) x = static_cast<std::uint8_t>(rng());
    Bn lb(BN_bin2bn(long_input.data(), static_cast<int>(long_input.size()), nullptr));
    BN_nnmod(r.get(), lb.get(), o.n.get(), o.ctx.get());
    EXPECT_EQ(sc_to_bytes(sc_from_bytes_reduce_any(long_input)), bytes_of(r.get()));
    EXPECT_TRUE(sc_is_zero(sc_from_bytes_reduce_any({})));
    EXPECT_TRUE(sc_is_zero(sc_inv(sc_zero())));
}

TEST(Sm2Core, ScalarMultiplicationsMatchOpenSsl) {
    Oracle o;
    std::mt19937_64 rng(3);
    // Modulo n, n − d acts as −d, so these scalars give the negatives of small multiples of G.
    auto n_minus = [&](unsigned long d) {
        Bn t(BN_dup(o.n.get()));
        BN_sub_word(t.get(), d);
        return scalar_of(t.get());
    };
    std::vector<Sc> scalars = {sc_one(), Sc{{2, 0, 0, 0}}, Sc{{32, 0, 0, 0}}, Sc{{31, 0, 0, 0}},
                               n_minus(1), n_minus(2), n_minus(6), n_minus(32),
                               // bits 245..251 set: a zero digit with its sign set in window 41
                               Sc{{0, 0, 0, 0x0FE0000000000000ull}},
                               Sc{{~0ull, ~0ull, ~0ull, 0x7FFFFFFFFFFFFFFFull}}};
    for (int i = 0; i < 24; ++i) scalars.push_back(sc_from_bytes_reduce(random_bytes(rng)));
    const Aff g = generator();
    Aff q;
    // A second base point, so that mul_point and mul_double_vartime are not tried on G alone. The
    // oracle is given q's coordinates, not 12345, so both sides work from the same point.
    ASSERT_TRUE(jac_to_affine(mul_base(Sc{{12345, 0, 0, 0}}), q));
    for (const Sc& k : scalars) {
        Bytes32 kb = sc_to_bytes(k);
        // One reference result serves three routes to k·G: the two fixed-base functions and
        // mul_point applied to the generator.
        auto expect_g = o.mul(&kb, nullptr, nullptr);
        EXPECT_EQ(affine_bytes(mul_base(k)), expect_g);
        EXPECT_EQ(affine_bytes(mul_base_vartime(k)), expect_g);
        EXPECT_EQ(affine_bytes(mul_point(jac_from_affine(g), k)), expect_g);
        EXPECT_EQ(affine_bytes(mul_point(jac_from_affine(q), k)), o.mul(nullptr, &q, &kb));
        Sc t = sc_from_bytes_reduce(random_bytes(rng));
        Bytes32 tb = sc_to_bytes(t);
        EXPECT_EQ(affine_bytes(mul_double_vartime(k, jac_from_affine(q), t)), o.mul(&kb, &q, &tb));
    }
    // zero, n and infinity inputs
    EXPECT_TRUE(jac_is_infinity(mul_base(sc_zero())));
    // The order itself is passed without reduction, and n·G is infinity.
    EXPECT_TRUE(jac_is_infinity(mul_base(kN)));
    EXPECT_TRUE(jac_is_infinity(mul_point(jac_from_affine(g), sc_zero())));
    EXPECT_TRUE(jac_is_infinity(mul_point(jac_infinity(), sc_one())));
    // G + (n − 1)·G is n·G, so the two halves of the double multiplication cancel exactly.
    EXPECT_TRUE(jac_is_infinity(mul_double_vartime(sc_one(), jac_from_affine(g), n_minus(1))));
    // a point whose Z is not one
    Jac scaled = jac_double(jac_from_affine(q));
    Sc k = sc_from_bytes_reduce(random_bytes(rng));
    // scaled is 2·q, so k·scaled equals (2k)·q. The doubling moves into the scalar, which lets the
    // oracle work from q's affine form.
    Bytes32 k2 = sc_to_bytes(sc_mul(k, Sc{{2, 0, 0, 0}}));
    EXPECT_EQ(affine_bytes(mul_point(scaled, k)), o.mul(nullptr, &q, &k2));
}

TEST(Sm2Core, PointSpecialCases) {
    const Jac g = jac_from_affine(generator());
    // The usual addition formulas break down when both inputs share an x coordinate. Opposite
    // points must then give infinity, and equal points must give the doubling, in each of the
    // addition variants below.
    EXPECT_TRUE(jac_is_infinity(jac_add(g, jac_neg(g))));
    EXPECT_TRUE(jac_is_infinity(jac_add_vartime(g, jac_neg(g))));
    EXPECT_TRUE(jac_equal_vartime(jac_add(g, g), jac_double(g)));
    EXPECT_TRUE(jac_equal_vartime(jac_add_mixed(g, generator()), jac_double(g)));
    EXPECT_TRUE(jac_equal_vartime(jac_add_vartime(g, g), jac_double(g)));
    EXPECT_TRUE(jac_equal_vartime(jac_add(jac_infinity(), g), g));
    EXPECT_TRUE(jac_equal_vartime(jac_add(g, jac_infinity()), g));
    EXPECT_TRUE(jac_equal_vartime(jac_add_mixed(jac_infinity(), generator()), g));
    EXPECT_TRUE(jac_is_infinity(jac_double(jac_infinity())));
    // Infinity counts as being on the curve, so jac_on_curve alone does not rule it out.
    EXPECT_TRUE(jac_on_curve(jac_infinity()));
    Jac off = g;
    off.y = fe_add(off.y, fe_one());
    EXPECT_FALSE(jac_on_curve(off));
    // two Jacobian forms of one point compare equal
    Jac d = jac_double(g);
    Aff da;
    ASSERT_TRUE(jac_to_affine(d, da));
    // Comparing raw coordinates would not do here, since one point has many Jacobian triples; the
    // comparison has to allow for Z.
    EXPECT_TRUE(jac_equal_vartime(d, jac_from_affine(da)));
    EXPECT_TRUE(jac_equal_vartime(jac_add(d, g), jac_add_mixed(jac_from_affine(da), generator())));
}

TEST(Sm2Core, CombTableEntries) {
    const CombTable& t = comb_table();
    const Aff g = generator();
    EXPECT_TRUE(fe_equal(t[0][0].x, g.x));
    EXPECT_TRUE(fe_equal(t[0][0].y, g.y));
    // window i entry j − 1 is j·2^(6i)·G
    for (unsigned i : {1u, 20u, 42u}) {
        for (unsigned j : {1u, 17u, 32u}) {
            Sc k = sc_zero();
            unsigned bit = 6 * i;
            // Sets bit 6i in the limb that holds it: for i = 20 that is bit 120, which is bit 56
            // of limb 1.
            k.v[bit / 64] = std::uint64_t{1} << (bit % 64);
            // The product is taken modulo n. For i = 42 and j = 32 the plain value would be 2^257,
            // too wide for four limbs, but reducing it leaves the point unchanged because n·G is
            // infinity.
            k = sc_mul(k, Sc{{j, 0, 0, 0}});
            Aff a;
            // mul_point supplies the expected entry; ScalarMultiplicationsMatchOpenSsl checks it
            // against OpenSSL on its own.
            ASSERT_TRUE(jac_to_affine(mul_point(jac_from_affine(g), k), a));
            EXPECT_TRUE(fe_equal(a.x, t[i][j - 1].x)) << i << " " << j;
            EXPECT_TRUE(fe_equal(a.y, t[i][j - 1].y)) << i << " " << j;
        }
    }
}

// The processor-specific multiplication and the portable one agree, whichever of them the engine runs.
#include "../src/sm2/core/arith.hpp"
#include "sm2_asm_sites.hpp"

TEST(Sm2Core, MultiplicationPathsAgree) {
    namespace d = crypto::sm2::core::detail;
    // The assembly is called directly below, and its instructions would fault on a processor that
    // lacks them, so the test has to stop first.
    if (!d::cpu_has_bmi2_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
    std::mt19937_64 rng(5);
    std::vector<Fe> values = {fe_zero(), fe_one(), fe_neg(fe_one()), kP};  // p itself: the largest input a sum may hand on
    for (int i = 0; i < 500; ++i) values.push_back(fe_from_bytes_reduce(random_bytes(rng)));
    // Neighbours are multiplied, so the edge values meet each other first: 0·1, 1·(p − 1), (p −
    // 1)·p, then p with a random element.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const Fe& a = values[i];
        const Fe& b = values[i + 1];
        Fe fast, portable, fast_sq, portable_sq;
        d::mont_mul_p_adx(fast.v, a.v, b.v);
        d::mont_mul_p_portable(portable.v, a.v, b.v);
        d::mont_sqr_p_adx(fast_sq.v, a.v);
        d::mont_sqr_p_portable(portable_sq.v, a.v);
        EXPECT_TRUE(fe_equal(fast, portable)) << i;
        EXPECT_TRUE(fe_equal(fast_sq, portable_sq)) << i;
        // the result may overwrite an input
        Fe in_place = a;
        // Output and input are the same array here. Assembly that stored a result limb before its
        // last read of the input would differ from the portable product computed above.
        d::mont_mul_p_adx(in_place.v, in_place.v, b.v);
        EXPECT_TRUE(fe_equal(in_place, portable)) << i;
        Fe squared_in_place = a;
        d::mont_sqr_p_adx(squared_in_place.v, squared_in_place.v);
        EXPECT_TRUE(fe_equal(squared_in_place, portable_sq)) << i;
    }
}

// The assembly inlined at indexed addresses in a realigned frame (sm2_asm_sites.cpp, built at -O3)
// gives the portable results word for word.
TEST(Sm2Core, MultiplicationAtIndexedAddressesAgrees) {
    namespace d = crypto::sm2::core::detail;
    if (!d::cpu_has_bmi2_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
    std::mt19937_64 rng(11);
    // With the 60 random elements a has 64 entries, and b has 17; the index arithmetic below stays
    // within those sizes.
    std::vector<Fe> a = {fe_zero(), fe_one(), fe_neg(fe_one()), kP}, b;
    for (int i = 0; i < 60; ++i) a.push_back(fe_from_bytes_reduce(random_bytes(rng)));
    for (int i = 0; i < 17; ++i) b.push_back(fe_from_bytes_reduce(random_bytes(rng)));
    std::vector<unsigned> ia, ib;
    for (int k = 0; k < 200; ++k) {
        ia.push_back(static_cast<unsigned>(rng() % a.size()));
        ib.push_back(static_cast<unsigned>(rng() % b.size()));
    }
    std::vector<Fe> products(ia.size());
    asm_sites::products_by_index(products.data(), a.data(), b.data(), ia.data(), ib.data(), ia.size());
    for (std::size_t k = 0; k < ia.size(); ++k) {
        Fe expected;
        d::mont_mul_p_portable(expected.v, a[ia[k]].v, b[ib[k]].v);
        EXPECT_TRUE(fe_equal(products[k], expected)) << k;
    }
    // Four consecutive entries are read from i on, so i + 4 may equal the size but not pass it. In
    // steps of 3 the last start is 60, which reads a[60] to a[63].
    for (std::size_t i = 0; i + 4 <= a.size(); i += 3) {
        const std::size_t j = i % b.size();
        Fe at[4], squares[4];
        asm_sites::products_at(at, squares, a.data(), b.data(), i, j);
        for (std::size_t k = 0; k < 4; ++k) {
            Fe product, square;
            d::mont_mul_p_portable(product.v, a[i + k].v, b[j].v);
            d::mont_sqr_p_portable(square.v, a[i + k].v);
            EXPECT_TRUE(fe_equal(at[k], product)) << i << " " << k;
            EXPECT_TRUE(fe_equal(squares[k], square)) << i << " " << k;
        }
    }
}

// The register forms of the sums and differences agree with the portable ones, at the edges of the
// range as well, and halving undoes doubling.
TEST(Sm2Core, LinearPathsAgree) {
    namespace d = crypto::sm2::core::detail;
    std::mt19937_64 rng(8);
    std::vector<Fe> values = {fe_zero(), fe_one(), fe_neg(fe_one()), fe_neg(fe_zero())};
    for (int i = 0; i < 500; ++i) values.push_back(fe_from_bytes_reduce(random_bytes(rng)));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // With j equal to i the sum is a doubling and the difference is zero. The other two
        // partners wrap round the end of the list, so the last values are paired too.
        for (std::size_t j : {i, (i + 1) % values.size(), (i + 7) % values.size()}) {
            const Fe& a = values[i];
            const Fe& b = values[j];
            Fe sum, diff;
            // add_mod and sub_mod take the modulus as an argument and serve as the reference for
            // the field's own add and sub.
            d::add_mod(sum.v, a.v, b.v, d::kModP);
            d::sub_mod(diff.v, a.v, b.v, d::kModP);
            EXPECT_TRUE(fe_equal(d::add(a, b), sum)) << i << " " << j;
            EXPECT_TRUE(fe_equal(d::sub(a, b), diff)) << i << " " << j;
            EXPECT_TRUE(fe_equal(d::sub(a, a), fe_zero())) << i;
        }
        // Both orders are tried, since halving first and doubling first put different values
        // through the reductions.
        EXPECT_TRUE(fe_equal(d::dbl(d::half(values[i])), values[i])) << i;
        EXPECT_TRUE(fe_equal(d::half(d::dbl(values[i])), values[i])) << i;
    }
}

// The AVX2 table lookup and the portable one pick the same entry, whichever of them the engine runs.
#include "../src/sm2/core/select.hpp"

TEST(Sm2Core, LookupPathsAgree) {
    namespace d = crypto::sm2::core::detail;
    if (!d::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937_64 rng(6);
    // 384 words cover both layouts read below: 32 entries of 8 words take 256, and 16 entries of
    // 12 take 192.
    std::vector<std::uint64_t> table(32 * 12);
    for (auto& w : table) w = rng();
    // The index counts from 1. Both 0 and 33 lie outside the 32 entries and must select nothing,
    // leaving all words zero.
    for (std::uint32_t m = 0; m <= 33; ++m) {
        std::uint64_t fast[12], portable[12];
        d::select_words_avx2<8>(fast, table.data(), 32, m);
        d::select_words_portable<8>(portable, table.data(), 32, m);
        EXPECT_TRUE(std::equal(fast, fast + 8, portable)) << m;
        if (m >= 1 && m <= 32) {
            // Entry m starts at word 8(m − 1), so m = 3 is words 16 to 23. Checking against the
            // table itself catches a mistake that both lookups share.
            EXPECT_TRUE(std::equal(portable, portable + 8, table.begin() + 8 * (m - 1))) << m;
        } else {
            EXPECT_TRUE(std::all_of(portable, portable + 8, [](std::uint64_t w) { return w == 0; })) << m;
        }
        // The table now has 16 entries, so from m = 17 on the index is out of range, and the two
        // lookups have to agree there as well.
        d::select_words_avx2<12>(fast, table.data(), 16, m);
        d::select_words_portable<12>(portable, table.data(), 16, m);
        EXPECT_TRUE(std::equal(fast, fast + 12, portable)) << m;
    }
}

// The divsteps inversion on its own (no check, no fallback) against BIGNUM's, for both moduli, over
// the values whose bit patterns stress it most and random ones.
#include "../src/sm2/core/divsteps.hpp"

TEST(Sm2Core, DivstepsInverseMatchesBignum) {
    namespace d = crypto::sm2::core::detail;
    Oracle o;
    std::mt19937_64 rng(7);
    for (const d::Modulus* mod : {&d::kModP, &d::kModN}) {
        const BIGNUM* m = mod == &d::kModP ? o.p.get() : o.n.get();
        std::vector<std::array<std::uint64_t, 4>> inputs = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}};
        for (std::uint64_t k : {1ull, 2ull, 3ull}) {
            // Gives m − 1, m − 2 and m − 3. Changing the low limb is enough, as for both moduli it
            // is larger than 3 and no borrow arises.
            std::array<std::uint64_t, 4> v = {mod->m[0] - k, mod->m[1], mod->m[2], mod->m[3]};
            inputs.push_back(v);
        }
        for (int bit = 0; bit < 256; ++bit) {
            std::array<std::uint64_t, 4> power{};
            power[bit / 64] = std::uint64_t{1} << (bit % 64);
            inputs.push_back(power);
            std::array<std::uint64_t, 4> ones{};  // 2^bit − 1
            // Fills the bits below bit: for 65, limb 0 is all ones and limb 1 is 1. For 0 the
            // value stays zero.
            for (int i = 0; i < bit; ++i) ones[i / 64] |= std::uint64_t{1} << (i % 64);
            inputs.push_back(ones);
        }
        for (int i = 0; i < 2000; ++i) inputs.push_back({rng(), rng(), rng(), rng()});
        // Taken by copy, because x is overwritten with its reduced value before the inversion.
        for (auto x : inputs) {
            // keep x below m
            Bytes32 xb;
            limbs_to_be(x.data(), xb);
            Bn xv = bn_of(xb);
            BN_nnmod(xv.get(), xv.get(), m, o.ctx.get());
            const Bytes32 reduced = bytes_of(xv.get());
            limbs_from_be(reduced, x.data());
            std::uint64_t out[4];
            d::inverse_divsteps(out, x.data(), *mod);
            Bytes32 got;
            limbs_to_be(out, got);
            Bn expected(BN_new());
            // BN_mod_inverse reports an error for zero, so the expected result is set by hand:
            // inverse_divsteps must return zero.
            if (BN_is_zero(xv.get())) {
                BN_zero(expected.get());
            } else {
                // Both moduli are prime, so each nonzero value below them has an inverse, and a
                // null here means that the reference itself failed.
                ASSERT_NE(BN_mod_inverse(expected.get(), xv.get(), m, o.ctx.get()), nullptr);
            }
            EXPECT_EQ(got, bytes_of(expected.get())) << BN_bn2hex(xv.get());
        }
    }
    // and the field's and scalars' inverses agree with the chains they replace
    for (int i = 0; i < 200; ++i) {
        const Fe a = fe_from_bytes_reduce(random_bytes(rng));
        EXPECT_TRUE(fe_equal(fe_inv(a), fe_inv_chain(a)));
        Sc s;
        // The limbs are loaded without reduction, so s may be n or more, and the two inversions
        // must agree on such values too.
        limbs_from_be(random_bytes(rng), s.v);
        EXPECT_TRUE(sc_equal(sc_inv(s), sc_inv_chain(s)));
    }
}
