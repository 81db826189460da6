// Field and scalar arithmetic of the fixed-width core.

#include <openssl/crypto.h>

#include "declassify.hpp"
#include "sm2/core/arith.hpp"
#include "sm2/core/divsteps.hpp"

namespace crypto::sm2::core {

using namespace detail;

const Fe kP{{kModP.m[0], kModP.m[1], kModP.m[2], kModP.m[3]}};
const Sc kN{{kModN.m[0], kModN.m[1], kModN.m[2], kModN.m[3]}};
const Fe kPlainB{{0xDDBCBD414D940E93ull, 0xF39789F515AB8F92ull, 0x4D5A9E4BCF6509A7ull, 0x28E9FA9E9D9F5E34ull}};
const Fe kPlainGx{{0x715A4589334C74C7ull, 0x8FE30BBFF2660BE1ull, 0x5F9904466A39C994ull, 0x32C4AE2C1F198119ull}};
const Fe kPlainGy{{0x02DF32E52139F0A0ull, 0xD0A9877CC62A4740ull, 0x59BDCEE36B692153ull, 0xBC3736A2F4F6779Cull}};

namespace {
Fe to_mont_impl(const Fe& x) {
    Fe r;
    mont_mul(r.v, x.v, kModP.r2, kModP);
    return r;
}
}  // namespace

Fe fe_zero() { return Fe{{0, 0, 0, 0}}; }
Fe fe_one() { return one(); }
Fe fe_a() {
    static const Fe a = [] {
        Fe three{{3, 0, 0, 0}};
        return neg(to_mont_impl(three));
    }();
    return a;
}
Fe fe_b() {
    static const Fe b = to_mont_impl(kPlainB);
    return b;
}
Aff generator() {
    static const Aff g{to_mont_impl(kPlainGx), to_mont_impl(kPlainGy)};
    return g;
}

Fe fe_add(const Fe& a, const Fe& b) { return add(a, b); }
Fe fe_sub(const Fe& a, const Fe& b) { return sub(a, b); }
Fe fe_neg(const Fe& a) { return neg(a); }
Fe fe_dbl(const Fe& a) { return dbl(a); }
Fe fe_tpl(const Fe& a) { return add(dbl(a), a); }
Fe fe_half(const Fe& a) { return half(a); }
Fe fe_mul(const Fe& a, const Fe& b) { return mul(a, b); }
Fe fe_sqr(const Fe& a) { return sqr(a); }

namespace {
// The powers a^(2^k − 1) that both fixed chains are built from.
struct Runs {
    Fe t1, t2, t3, t6, t12, t24, t30, t31, t32, t62, t64, t128;
};
Runs runs_of(const Fe& a) {
    Runs r;
    r.t1 = a;
    r.t2 = mul(sqr(r.t1), r.t1);
    r.t3 = mul(sqr(r.t2), r.t1);
    r.t6 = mul(sqr_n(r.t3, 3), r.t3);
    r.t12 = mul(sqr_n(r.t6, 6), r.t6);
    r.t24 = mul(sqr_n(r.t12, 12), r.t12);
    r.t30 = mul(sqr_n(r.t24, 6), r.t6);
    r.t31 = mul(sqr(r.t30), r.t1);
    r.t32 = mul(sqr(r.t31), r.t1);
    r.t62 = mul(sqr_n(r.t32, 30), r.t30);
    r.t64 = mul(sqr_n(r.t62, 2), r.t2);
    r.t128 = mul(sqr_n(r.t64, 64), r.t64);
    return r;
}
}  // namespace

// p − 2 is, from the top bit: 1^31 0 1^128 0^32 1^62 0 1.
Fe fe_inv_chain(const Fe& a) {
    Runs r = runs_of(a);
    Fe x = sqr(r.t31);
    x = mul(sqr_n(x, 128), r.t128);
    x = sqr_n(x, 32);
    x = mul(sqr_n(x, 62), r.t62);
    x = sqr(x);
    x = mul(sqr(x), r.t1);
    wipe(r);
    return x;
}

// By divsteps, checked with one multiplication; the chain stands in should the check ever fail, which
// it cannot for a prime modulus, so the answer never depends on which method gave it.
Fe fe_inv(const Fe& a) {
    // a = x·R: the plain inverse of a is x⁻¹·R⁻¹, and times R³ (a Montgomery product) it is x⁻¹·R
    static const Fe r3 = [] {
        const Fe r2{{kModP.r2[0], kModP.r2[1], kModP.r2[2], kModP.r2[3]}};
        return mul(r2, r2);
    }();
    Fe plain;
    inverse_divsteps(plain.v, a.v, kModP);
    const Fe out = mul(plain, r3);
    wipe(plain);
    // The check always passes, so its answer tells nothing of a.
    const bool ok = (equal_mask(mul(a, out).v, one().v) | zero_mask(a)) != 0;
    if (!::crypto::detail::declassify(ok)) return fe_inv_chain(a);
    return out;
}

// (p + 1)/4 is, from the top bit: 1^31 0 1^128 0^31 1 0^62.
Fe fe_sqrt(const Fe& a, bool& ok) {
    Runs r = runs_of(a);
    Fe x = sqr(r.t31);
    x = mul(sqr_n(x, 128), r.t128);
    x = sqr_n(x, 31);
    x = mul(sqr(x), r.t1);
    x = sqr_n(x, 62);
    wipe(r);
    ok = equal_mask(sqr(x).v, a.v) != 0;
    return x;
}

Fe fe_pow(const Fe& base, const std::uint64_t e[4]) {
    Fe table[16];
    table[0] = one();
    for (int i = 1; i < 16; ++i) table[i] = mul(table[i - 1], base);
    Fe acc = one();
    for (int limb = 3; limb >= 0; --limb) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            acc = sqr_n(acc, 4);
            // the exponent is public, so indexing by its nibbles reveals nothing about the base
            acc = mul(acc, table[(e[limb] >> shift) & 15]);
        }
    }
    wipe(table);
    return acc;
}

Fe fe_to_mont(const Fe& plain) { return to_mont_impl(plain); }
Fe fe_from_mont(const Fe& mont) {
    u64 t[8] = {mont.v[0], mont.v[1], mont.v[2], mont.v[3], 0, 0, 0, 0};
    Fe r;
    redc(r.v, t, kModP);
    return r;
}

bool fe_is_zero(const Fe& a) { return is_zero_mask(a.v) != 0; }
bool fe_equal(const Fe& a, const Fe& b) { return equal_mask(a.v, b.v) != 0; }
bool fe_is_odd_plain(const Fe& mont) { return (fe_from_mont(mont).v[0] & 1) != 0; }
void fe_cmov(Fe& a, const Fe& b, std::uint64_t mask) { cmov(a, b, mask); }

void limbs_from_be(std::span<const std::uint8_t, 32> in, std::uint64_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | in[(3 - i) * 8 + j];
        out[i] = w;
    }
}
void limbs_to_be(const std::uint64_t in[4], std::span<std::uint8_t, 32> out) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(in[i] >> (56 - 8 * j));
}

Bytes32 fe_to_bytes(const Fe& mont) {
    Bytes32 out;
    Fe plain = fe_from_mont(mont);
    limbs_to_be(plain.v, out);
    return out;
}
bool fe_from_bytes(std::span<const std::uint8_t, 32> in, Fe& out) {
    Fe plain;
    limbs_from_be(in, plain.v);
    u64 d[4];
    if (!sub4(d, plain.v, kModP.m)) return false;  // no borrow: the value is p or more
    out = to_mont_impl(plain);
    return true;
}
Fe fe_from_bytes_reduce(std::span<const std::uint8_t, 32> in) {
    Fe plain;
    limbs_from_be(in, plain.v);
    return to_mont_impl(plain);  // x·R² < p·2^256 for any x < 2^256, so the product reduces x
}

// ---- Scalars -----------------------------------------------------------------------------------------

Sc sc_zero() { return Sc{{0, 0, 0, 0}}; }
Sc sc_one() { return Sc{{1, 0, 0, 0}}; }
Sc sc_add(const Sc& a, const Sc& b) {
    Sc r;
    add_mod(r.v, a.v, b.v, kModN);
    return r;
}
Sc sc_sub(const Sc& a, const Sc& b) {
    Sc r;
    sub_mod(r.v, a.v, b.v, kModN);
    return r;
}
Sc sc_neg(const Sc& a) {
    Sc r;
    neg_mod(r.v, a.v, kModN);
    return r;
}
Sc sc_reduce(const Sc& a) {
    Sc r;
    reduce_once(r.v, a.v, 0, kModN.m);  // 2^256 < 2n, so once is enough
    return r;
}
Sc sc_mont_mul(const Sc& a, const Sc& b) {
    Sc r;
    mont_mul(r.v, a.v, b.v, kModN);
    return r;
}
Sc sc_to_mont(const Sc& a) {
    Sc r;
    Sc reduced = sc_reduce(a);
    mont_mul(r.v, reduced.v, kModN.r2, kModN);
    return r;
}
Sc sc_from_mont(const Sc& a) {
    u64 t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
    Sc r;
    redc(r.v, t, kModN);
    return r;
}
Sc sc_mul(const Sc& a, const Sc& b) {
    // (a·b·R⁻¹)·R²·R⁻¹ = a·b
    Sc ra = sc_reduce(a);
    Sc rb = sc_reduce(b);
    Sc t = sc_mont_mul(ra, rb);
    Sc r;
    mont_mul(r.v, t.v, kModN.r2, kModN);
    wipe(ra);
    wipe(rb);
    wipe(t);
    return r;
}
Sc sc_pow(const Sc& x, const std::uint64_t e[4]) {
    Sc table[16];
    table[0] = Sc{{kModN.r[0], kModN.r[1], kModN.r[2], kModN.r[3]}};
    table[1] = sc_to_mont(x);
    for (int i = 2; i < 16; ++i) table[i] = sc_mont_mul(table[i - 1], table[1]);
    Sc acc = table[0];
    for (int limb = 3; limb >= 0; --limb) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            for (int k = 0; k < 4; ++k) acc = sc_mont_mul(acc, acc);
            // public exponent: the nibble index depends on e only
            acc = sc_mont_mul(acc, table[(e[limb] >> shift) & 15]);
        }
    }
    Sc r = sc_from_mont(acc);
    wipe(table);
    wipe(acc);
    return r;
}
Sc sc_inv_chain(const Sc& a) {
    const u64 e[4] = {kModN.m[0] - 2, kModN.m[1], kModN.m[2], kModN.m[3]};
    return sc_pow(a, e);
}
// As fe_inv: divsteps, checked, the chain standing in.
Sc sc_inv(const Sc& a) {
    Sc x = sc_reduce(a);
    Sc out;
    inverse_divsteps(out.v, x.v, kModN);
    const Sc check = sc_mul(x, out);
    const bool ok = (equal_mask(check.v, sc_one().v) | is_zero_mask(x.v)) != 0;
    wipe(x);
    // The check always passes, so its answer tells nothing of a.
    if (!::crypto::detail::declassify(ok)) return sc_inv_chain(a);
    return out;
}

bool sc_is_zero(const Sc& a) { return is_zero_mask(a.v) != 0; }
bool sc_equal(const Sc& a, const Sc& b) { return equal_mask(a.v, b.v) != 0; }
bool sc_less_than_n(const Sc& a) {
    u64 d[4];
    return sub4(d, a.v, kModN.m) != 0;
}
void sc_cmov(Sc& a, const Sc& b, std::uint64_t mask) { cmov4(a.v, b.v, mask); }

Bytes32 sc_to_bytes(const Sc& a) {
    Bytes32 out;
    limbs_to_be(a.v, out);
    return out;
}
bool sc_from_bytes(std::span<const std::uint8_t, 32> in, Sc& out) {
    Sc v;
    limbs_from_be(in, v.v);
    bool ok = sc_less_than_n(v);
    if (ok) out = v;
    wipe(v);
    return ok;
}
Sc sc_from_bytes_reduce(std::span<const std::uint8_t, 32> in) {
    Sc v;
    limbs_from_be(in, v.v);
    return sc_reduce(v);
}
Sc sc_from_bytes_reduce_any(std::span<const std::uint8_t> in) {
    // Horner over 32-byte chunks from the most significant end: acc ← acc·2^256 + chunk
    const std::size_t first = in.size() % 32 == 0 ? (in.empty() ? 0 : 32) : in.size() % 32;
    std::array<std::uint8_t, 32> chunk{};
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(first), chunk.begin() + (32 - first));
    Sc acc = sc_from_bytes_reduce(chunk);
    const Sc r_mod_n{{kModN.r[0], kModN.r[1], kModN.r[2], kModN.r[3]}};
    for (std::size_t pos = first; pos < in.size(); pos += 32) {
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + 32),
                  chunk.begin());
        acc = sc_add(sc_mul(acc, r_mod_n), sc_from_bytes_reduce(chunk));
    }
    wipe(chunk);
    return acc;
}
bool sc_from_bytes_any(std::span<const std::uint8_t> in, Sc& out) {
    Sc v = sc_zero();
    u64 high = 0;  // the bytes above the low 32, ORed together
    const std::size_t size = in.size();
    // A byte's limb and shift follow from its position alone, never from the bytes before it.
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t place = size - 1 - i;
        if (place < 32) {
            v.v[place / 8] |= u64{in[i]} << (8 * (place % 8));
        } else {
            high |= in[i];
        }
    }
    out = v;
    wipe(v);
    // (high | −high) has its top bit set exactly when high ≠ 0
    return ((high | (0 - high)) >> 63) == 0;
}
Sc sc_from_fe(const Fe& mont) {
    Fe plain = fe_from_mont(mont);
    Sc s{{plain.v[0], plain.v[1], plain.v[2], plain.v[3]}};
    return sc_reduce(s);  // p < 2n
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace crypto::sm2::core
