#pragma once
// Inline four-limb arithmetic behind core.hpp, shared by the core's translation units so the point
// formulas and multiplications inline the field operations. Everything here is branch-free on values.

#include <cstdint>
#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "crypto/sm2/core.hpp"

namespace crypto::sm2::core::detail {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// A modulus with its Montgomery constants, all computed at compile time from the modulus itself.
struct Modulus {
    u64 m[4];
    u64 n0;      // −m⁻¹ mod 2^64
    u64 r[4];    // R mod m
    u64 r2[4];   // R² mod m
};

constexpr u64 neg_inverse64(u64 m0) {
    u64 x = 1;  // Newton: x ← x·(2 − m0·x) doubles the correct low bits each round
    for (int i = 0; i < 6; ++i) x *= 2 - m0 * x;
    return 0 - x;
}

// a + b mod m for a, b < m (compile-time helper for the derived constants).
constexpr void add_mod_ce(u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 s[4];
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = (u128)a[i] + b[i] + carry;
        s[i] = (u64)t;
        carry = (u64)(t >> 64);
    }
    u64 d[4];
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = (u128)s[i] - m[i] - borrow;
        d[i] = (u64)t;
        borrow = (u64)(t >> 64) & 1;
    }
    bool keep = borrow && !carry;
    for (int i = 0; i < 4; ++i) a[i] = keep ? s[i] : d[i];
}

constexpr Modulus make_modulus(u64 m0, u64 m1, u64 m2, u64 m3) {
    Modulus mod{{m0, m1, m2, m3}, neg_inverse64(m0), {}, {}};
    // R mod m = 2^256 − m, valid because m > 2^255.
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = (u128)0 - mod.m[i] - borrow;
        mod.r[i] = (u64)t;
        borrow = (u64)(t >> 64) & 1;
    }
    u64 x[4] = {mod.r[0], mod.r[1], mod.r[2], mod.r[3]};
    for (int i = 0; i < 256; ++i) {
        u64 y[4] = {x[0], x[1], x[2], x[3]};
        add_mod_ce(x, y, mod.m);
    }
    for (int i = 0; i < 4; ++i) mod.r2[i] = x[i];
    return mod;
}

inline constexpr Modulus kModP = make_modulus(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                                              0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull);
inline constexpr Modulus kModN = make_modulus(0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull,
                                              0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull);
static_assert(kModP.n0 == 1, "p is −1 modulo 2^64, so the per-word Montgomery factor is 1");

inline u64 mask_if(u64 bit) { return 0 - (bit & 1); }  // all ones when bit is 1
inline u64 is_zero_mask(const u64 a[4]) {
    u64 t = a[0] | a[1] | a[2] | a[3];
    // (t | −t) has its top bit set exactly when t ≠ 0
    return mask_if(((t | (0 - t)) >> 63) ^ 1);
}
inline u64 equal_mask(const u64 a[4], const u64 b[4]) {
    u64 d[4] = {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
    return is_zero_mask(d);
}
// Keeps a limb in a general register. Without it the compiler turns the masked selections below
// into vector code that reloads limbs just written by the carry chains through memory, and those
// stalls cost more than the selection itself.
inline u64 in_register(u64 x) {
#if defined(__GNUC__)
    __asm__("" : "+r"(x));
#endif
    return x;
}
inline void cmov4(u64 a[4], const u64 b[4], u64 mask) {
    for (int i = 0; i < 4; ++i) a[i] = in_register((a[i] & ~mask) | (b[i] & mask));
}

// One step of an add-with-carry or subtract-with-borrow chain. On x86-64 the intrinsics become adc and
// sbb directly; the __int128 form is the portable fallback.
#if defined(__x86_64__)
inline unsigned char adc(unsigned char c, u64 a, u64 b, u64& out) {
    unsigned long long o;
    c = _addcarry_u64(c, a, b, &o);
    out = o;
    return c;
}
inline unsigned char sbb(unsigned char c, u64 a, u64 b, u64& out) {
    unsigned long long o;
    c = _subborrow_u64(c, a, b, &o);
    out = o;
    return c;
}
#else
inline unsigned char adc(unsigned char c, u64 a, u64 b, u64& out) {
    u128 t = (u128)a + b + c;
    out = (u64)t;
    return (unsigned char)(t >> 64);
}
inline unsigned char sbb(unsigned char c, u64 a, u64 b, u64& out) {
    u128 t = (u128)a - b - c;
    out = (u64)t;
    return (unsigned char)((t >> 64) & 1);
}
#endif
inline void mul64(u64 a, u64 b, u64& lo, u64& hi) {
    u128 p = (u128)a * b;
    lo = (u64)p;
    hi = (u64)(p >> 64);
}

// r = a − b, returning the borrow (0 or 1).
inline u64 sub4(u64 r[4], const u64 a[4], const u64 b[4]) {
    unsigned char c = sbb(0, a[0], b[0], r[0]);
    c = sbb(c, a[1], b[1], r[1]);
    c = sbb(c, a[2], b[2], r[2]);
    return sbb(c, a[3], b[3], r[3]);
}
inline u64 add4(u64 r[4], const u64 a[4], const u64 b[4]) {
    unsigned char c = adc(0, a[0], b[0], r[0]);
    c = adc(c, a[1], b[1], r[1]);
    c = adc(c, a[2], b[2], r[2]);
    return adc(c, a[3], b[3], r[3]);
}

// (carry : v) reduced once by m: keeps v − m unless that borrows past the carry word.
inline void reduce_once(u64 r[4], const u64 v[4], u64 carry, const u64 m[4]) {
    u64 d[4];
    u64 borrow = sub4(d, v, m);
    u64 keep = mask_if(borrow & ~carry);
    for (int i = 0; i < 4; ++i) r[i] = in_register((v[i] & keep) | (d[i] & ~keep));
}

inline void add_mod(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    u64 s[4];
    u64 carry = add4(s, a, b);
    reduce_once(r, s, carry, mod.m);
}
inline void sub_mod(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    u64 d[4];
    u64 mask = mask_if(sub4(d, a, b));
    u64 addend[4];
    for (int i = 0; i < 4; ++i) addend[i] = in_register(mod.m[i] & mask);
    add4(r, d, addend);
}
inline void neg_mod(u64 r[4], const u64 a[4], const Modulus& mod) {
    u64 d[4];
    sub4(d, mod.m, a);
    u64 nz = ~is_zero_mask(a);
    for (int i = 0; i < 4; ++i) r[i] = in_register(d[i] & nz);
}

// Montgomery reduction of a 512-bit value t (t < m·2^256): t·R⁻¹ mod m.
inline void redc(u64 r[4], u64 t[8], const Modulus& mod) {
    u64 top = 0;  // carry beyond t[7]
    for (int i = 0; i < 4; ++i) {
        u64 q = t[i] * mod.n0;
        u64 c = 0;
        for (int j = 0; j < 4; ++j) {
            u128 x = (u128)q * mod.m[j] + t[i + j] + c;
            t[i + j] = (u64)x;
            c = (u64)(x >> 64);
        }
        // propagate the carry into the upper words
        for (int j = i + 4; j < 8; ++j) {
            u128 x = (u128)t[j] + c;
            t[j] = (u64)x;
            c = (u64)(x >> 64);
        }
        top += c;
    }
    reduce_once(r, t + 4, top, mod.m);
}

// Montgomery reduction modulo p without multiplications. The per-word factor q is the low word itself
// (n0 = 1), and (t + q·p) / 2^64 = (t >> 64) + q·(2^192 − 2^160 − 2^32 + 1), a positive 256-bit addend
// made of shifts of q.
inline void redc_p(u64 r[4], u64 t[8]) {
    u64 top = 0;
    for (int i = 0; i < 4; ++i) {
        const u64 q = t[i], lo = q << 32, hi = q >> 32;
        // m = [q, 0, 0, q] − [lo, hi, lo, hi], never negative overall
        u64 m0, m1, m2, m3;
        unsigned char b = sbb(0, q, lo, m0);
        b = sbb(b, 0, hi, m1);
        b = sbb(b, 0, lo, m2);
        sbb(b, q, hi, m3);
        unsigned char c = adc(0, t[i + 1], m0, t[i + 1]);
        c = adc(c, t[i + 2], m1, t[i + 2]);
        c = adc(c, t[i + 3], m2, t[i + 3]);
        c = adc(c, t[i + 4], m3, t[i + 4]);
        for (int j = i + 5; j < 8; ++j) c = adc(c, t[j], 0, t[j]);
        top += c;
    }
    reduce_once(r, t + 4, top, kModP.m);
}

// t += a·b[i] at words i … i + 4 (row i of the schoolbook product).
inline void mul_row(u64 t[8], const u64 a[4], u64 bi, int i, bool first) {
    u64 l0, h0, l1, h1, l2, h2, l3, h3;
    mul64(a[0], bi, l0, h0);
    mul64(a[1], bi, l1, h1);
    mul64(a[2], bi, l2, h2);
    mul64(a[3], bi, l3, h3);
    // row = [l0, l1 + h0, l2 + h1, l3 + h2, h3 + carry]
    u64 r1, r2, r3, r4;
    unsigned char c = adc(0, l1, h0, r1);
    c = adc(c, l2, h1, r2);
    c = adc(c, l3, h2, r3);
    adc(c, h3, 0, r4);
    if (first) {
        t[0] = l0;
        t[1] = r1;
        t[2] = r2;
        t[3] = r3;
        t[4] = r4;
        return;
    }
    c = adc(0, t[i], l0, t[i]);
    c = adc(c, t[i + 1], r1, t[i + 1]);
    c = adc(c, t[i + 2], r2, t[i + 2]);
    c = adc(c, t[i + 3], r3, t[i + 3]);
    adc(c, 0, r4, t[i + 4]);  // t[i + 4] is still empty here
}

inline void mul_wide(u64 t[8], const u64 a[4], const u64 b[4]) {
    mul_row(t, a, b[0], 0, true);
    t[5] = t[6] = t[7] = 0;
    mul_row(t, a, b[1], 1, false);
    mul_row(t, a, b[2], 2, false);
    mul_row(t, a, b[3], 3, false);
}

// Dedicated squaring: the six cross products once, doubled, plus the four squares.
inline void sqr_wide(u64 t[8], const u64 a[4]) {
    u64 l01, h01, l02, h02, l03, h03, l12, h12, l13, h13, l23, h23;
    mul64(a[0], a[1], l01, h01);
    mul64(a[0], a[2], l02, h02);
    mul64(a[0], a[3], l03, h03);
    mul64(a[1], a[2], l12, h12);
    mul64(a[1], a[3], l13, h13);
    mul64(a[2], a[3], l23, h23);
    // cross = Σ a_i·a_j (i < j) over words 1 … 6
    u64 c1 = l01, c2, c3, c4, c5, c6;
    unsigned char c = adc(0, h01, l02, c2);
    c = adc(c, h02, l03, c3);
    c = adc(c, h03, l13, c4);
    c = adc(c, h13, l23, c5);
    adc(c, h23, 0, c6);
    c = adc(0, c3, l12, c3);
    c = adc(c, c4, h12, c4);
    c = adc(c, c5, 0, c5);
    adc(c, c6, 0, c6);
    // doubled
    const u64 c7 = c6 >> 63;
    c6 = (c6 << 1) | (c5 >> 63);
    c5 = (c5 << 1) | (c4 >> 63);
    c4 = (c4 << 1) | (c3 >> 63);
    c3 = (c3 << 1) | (c2 >> 63);
    c2 = (c2 << 1) | (c1 >> 63);
    c1 <<= 1;
    // plus the squares
    u64 s0l, s0h, s1l, s1h, s2l, s2h, s3l, s3h;
    mul64(a[0], a[0], s0l, s0h);
    mul64(a[1], a[1], s1l, s1h);
    mul64(a[2], a[2], s2l, s2h);
    mul64(a[3], a[3], s3l, s3h);
    t[0] = s0l;
    c = adc(0, c1, s0h, t[1]);
    c = adc(c, c2, s1l, t[2]);
    c = adc(c, c3, s1h, t[3]);
    c = adc(c, c4, s2l, t[4]);
    c = adc(c, c5, s2h, t[5]);
    c = adc(c, c6, s3l, t[6]);
    adc(c, c7, s3h, t[7]);
}

#if defined(__x86_64__)
// The constants the assembly reads from memory (a 64-bit immediate only fits mov).
constexpr u64 kTwo32 = u64{1} << 32;  // internal linkage: no GOT look-up under -fPIC
constexpr u64 kP1 = 0xFFFFFFFF00000000ull;  // the words of p other than all ones
constexpr u64 kP3 = 0xFFFFFFFEFFFFFFFFull;
// The Montgomery reduction and final subtraction shared by the product and the square below: the
// 512-bit value t0 … t7 becomes r. Round i takes q = t_i and adds q·(2^192 − 2^160 − 2^32 + 1) =
// [q − lo, −hi, −lo, q − hi] (lo, hi = q·2^32) at words i+1 … i+4. Each round needs only the first word
// of the one before, so the rounds overlap. With one input below p the sum stays below 2^512 until the
// last round, whose carry goes to a top word made from t0 (free by then). The result, below 2p, loses p
// once unless that borrows past the top word.
inline void mont_reduce_p_adx(u64 r[4], u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5, u64 t6, u64 t7) {
    u64 x, y, hi;
    __asm__(
#define SM2_REDUCE(q, w1, w2, w3, w4, carries) \
        "movq %[" #q "], %%rdx\n" \
        "mulxq %[k32], %[x], %[y]\n" \
        "movq %[y], %[hi]\n" \
        "subq %[x], %%rdx\n"          /* q − lo; CF = its borrow */ \
        "adcq $0, %[y]\n"              \
        "negq %[y]\n"                  /* −hi − borrow; CF = its borrow */ \
        "adcq $0, %[x]\n"              \
        "negq %[x]\n"                  /* −lo − borrow */ \
        "sbbq %[hi], %[" #q "]\n"      /* q − hi − borrow */ \
        "addq %%rdx, %[" #w1 "]\n" \
        "adcq %[y], %[" #w2 "]\n" \
        "adcq %[x], %[" #w3 "]\n" \
        "adcq %[" #q "], %[" #w4 "]\n" \
        carries
        SM2_REDUCE(t0, t1, t2, t3, t4, "adcq $0, %[t5]\n adcq $0, %[t6]\n adcq $0, %[t7]\n")
        SM2_REDUCE(t1, t2, t3, t4, t5, "adcq $0, %[t6]\n adcq $0, %[t7]\n")
        SM2_REDUCE(t2, t3, t4, t5, t6, "adcq $0, %[t7]\n")
        "xorl %k[t0], %k[t0]\n"
        SM2_REDUCE(t3, t4, t5, t6, t7, "adcq $0, %[t0]\n")
#undef SM2_REDUCE
        "movq %[t4], %[t1]\n"
        "movq %[t5], %[t2]\n"
        "movq %[t6], %[t3]\n"
        "movq %[t7], %[x]\n"
        "subq $-1, %[t1]\n"
        "sbbq %[p1], %[t2]\n"
        "sbbq $-1, %[t3]\n"
        "sbbq %[p3], %[x]\n"
        "sbbq $0, %[t0]\n"
        "cmovcq %[t4], %[t1]\n"
        "cmovcq %[t5], %[t2]\n"
        "cmovcq %[t6], %[t3]\n"
        "cmovcq %[t7], %[x]\n"
        : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
          [t6] "+r"(t6), [t7] "+r"(t7), [x] "=&r"(x), [y] "=&r"(y), [hi] "=&r"(hi)
        : [k32] "m"(kTwo32), [p1] "m"(kP1), [p3] "m"(kP3)
        : "rdx", "cc");
    r[0] = t1; r[1] = t2; r[2] = t3; r[3] = x;
}

// Row i ≥ 1 of the product, b_i·a added in at word i: lows on the OF chain, highs on the CF chain.
#define SM2_PRODUCT_ROW(bi, s0, s1, s2, s3, s4) \
    __asm__("xorl %k[w4], %k[w4]\n" \
            "mulxq %[a0], %[x], %[y]\n" \
            "adoxq %[x], %[w0]\n" \
            "adcxq %[y], %[w1]\n" \
            "mulxq %[a1], %[x], %[y]\n" \
            "adoxq %[x], %[w1]\n" \
            "adcxq %[y], %[w2]\n" \
            "mulxq %[a2], %[x], %[y]\n" \
            "adoxq %[x], %[w2]\n" \
            "adcxq %[y], %[w3]\n" \
            "mulxq %[a3], %[x], %[y]\n" \
            "adoxq %[x], %[w3]\n" \
            "movl $0, %k[x]\n" \
            "adcxq %[y], %[w4]\n" \
            "adoxq %[x], %[w4]\n" \
            : [w0] "+&r"(s0), [w1] "+&r"(s1), [w2] "+&r"(s2), [w3] "+&r"(s3), [w4] "=&r"(s4), [x] "=&r"(x), \
              [y] "=&r"(y) \
            : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2), [a3] "r"(a3), "d"(bi) \
            : "cc")

// Montgomery product modulo p with mulx and the two carry chains of adcx/adox (BMI2 and ADX): the whole
// 512-bit product first, then four reduction rounds in the shift form of redc_p. Each reduction round
// needs only the first word of the one before, so they overlap, and the multiplication's latency
// (which the point formulas wait on) is far below that of a row-by-row reduction. Inputs: one below p
// (p itself allowed), the other below 2^256. r may alias a or b: it is written only at the end.
//
// The words come in registers, loaded by the compiler, and each row is a block of its own: no block
// needs more than twelve registers, and none an address register, which holds wherever this is inlined
// (a frame pointer, a sanitizer's frame at -O0, inputs at indexed addresses).
inline void mont_mul_p_adx(u64 r[4], const u64 a[4], const u64 b[4]) {
    const u64 a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y;
    __asm__("mulxq %[a0], %[t0], %[t1]\n"
            "mulxq %[a1], %[x], %[t2]\n"
            "addq %[x], %[t1]\n"
            "mulxq %[a2], %[x], %[t3]\n"
            "adcq %[x], %[t2]\n"
            "mulxq %[a3], %[x], %[t4]\n"
            "adcq %[x], %[t3]\n"
            "adcq $0, %[t4]\n"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [x] "=&r"(x)
            : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2), [a3] "r"(a3), "d"(b[0])
            : "cc");
    SM2_PRODUCT_ROW(b[1], t1, t2, t3, t4, t5);
    SM2_PRODUCT_ROW(b[2], t2, t3, t4, t5, t6);
    SM2_PRODUCT_ROW(b[3], t3, t4, t5, t6, t7);
    mont_reduce_p_adx(r, t0, t1, t2, t3, t4, t5, t6, t7);
}
#undef SM2_PRODUCT_ROW

// Dedicated squaring on the same instructions: the six cross products once, doubled (the CF chain) with
// the four squares added in (the OF chain), then the same reduction. The input is at most p. Its address
// comes in one register and its words are read at fixed offsets: twelve registers in all, where a memory
// operand per word could take two each.
inline void mont_sqr_p_adx(u64 r[4], const u64 a[4]) {
    u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y;
    __asm__(
        // cross products a_i·a_j (i < j) at words 1 … 6
        "movq (%[a]), %%rdx\n"
        "mulxq 8(%[a]), %[t1], %[t2]\n"
        "mulxq 16(%[a]), %[x], %[t3]\n"
        "addq %[x], %[t2]\n"
        "mulxq 24(%[a]), %[x], %[t4]\n"
        "adcq %[x], %[t3]\n"
        "adcq $0, %[t4]\n"
        "movq 8(%[a]), %%rdx\n"
        "xorl %k[t5], %k[t5]\n"
        "mulxq 16(%[a]), %[x], %[y]\n"
        "adoxq %[x], %[t3]\n"
        "adcxq %[y], %[t4]\n"
        "mulxq 24(%[a]), %[x], %[y]\n"
        "adoxq %[x], %[t4]\n"
        "movl $0, %k[x]\n"
        "adcxq %[y], %[t5]\n"
        "adoxq %[x], %[t5]\n"
        "movq 16(%[a]), %%rdx\n"
        "mulxq 24(%[a]), %[x], %[t6]\n"
        "addq %[x], %[t5]\n"
        "adcq $0, %[t6]\n"
        // doubled (the CF chain) with the squares added in (the OF chain)
        "xorl %k[t7], %k[t7]\n"
        "movq (%[a]), %%rdx\n"
        "mulxq %%rdx, %[t0], %[y]\n"
        "adcxq %[t1], %[t1]\n"
        "adoxq %[y], %[t1]\n"
        "movq 8(%[a]), %%rdx\n"
        "mulxq %%rdx, %[x], %[y]\n"
        "adcxq %[t2], %[t2]\n"
        "adoxq %[x], %[t2]\n"
        "adcxq %[t3], %[t3]\n"
        "adoxq %[y], %[t3]\n"
        "movq 16(%[a]), %%rdx\n"
        "mulxq %%rdx, %[x], %[y]\n"
        "adcxq %[t4], %[t4]\n"
        "adoxq %[x], %[t4]\n"
        "adcxq %[t5], %[t5]\n"
        "adoxq %[y], %[t5]\n"
        "movq 24(%[a]), %%rdx\n"
        "mulxq %%rdx, %[x], %[y]\n"
        "adcxq %[t6], %[t6]\n"
        "adoxq %[x], %[t6]\n"
        "adcxq %[t7], %[t7]\n"
        "adoxq %[y], %[t7]\n"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y)
        : [a] "r"(a)
        : "rdx", "cc", "memory");  // reads a[0 … 3], which are not operands
    mont_reduce_p_adx(r, t0, t1, t2, t3, t4, t5, t6, t7);
}

inline bool cpu_has_bmi2_adx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;  // BMI2, ADX
}
// Chosen once at start-up; until then (and on other processors) the portable code runs.
inline const bool kUseAdx = cpu_has_bmi2_adx();
#else
inline constexpr bool kUseAdx = false;
inline bool cpu_has_bmi2_adx() { return false; }
inline void mont_mul_p_adx(u64*, const u64*, const u64*) {}
inline void mont_sqr_p_adx(u64*, const u64*) {}
#endif

inline void mont_mul_p_portable(u64 r[4], const u64 a[4], const u64 b[4]) {
    u64 t[8];
    mul_wide(t, a, b);
    redc_p(r, t);
}
inline void mont_sqr_p_portable(u64 r[4], const u64 a[4]) {
    u64 t[8];
    sqr_wide(t, a);
    redc_p(r, t);
}

// The fallback stays out of line so the hot formulas keep only the short processor-specific code.
[[gnu::noinline]] inline void mont_mul_p_fallback(u64 r[4], const u64 a[4], const u64 b[4]) {
    mont_mul_p_portable(r, a, b);
}
[[gnu::noinline]] inline void mont_sqr_p_fallback(u64 r[4], const u64 a[4]) { mont_sqr_p_portable(r, a); }

inline void mont_mul(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    if (&mod == &kModP) {
        if (kUseAdx)
            mont_mul_p_adx(r, a, b);
        else
            mont_mul_p_fallback(r, a, b);
        return;
    }
    u64 t[8];
    mul_wide(t, a, b);
    redc(r, t, mod);
}
inline void mont_sqr(u64 r[4], const u64 a[4], const Modulus& mod) {
    if (&mod == &kModP) {
        if (kUseAdx)
            mont_sqr_p_adx(r, a);
        else
            mont_sqr_p_fallback(r, a);
        return;
    }
    u64 t[8];
    sqr_wide(t, a);
    redc(r, t, mod);
}

// ---- Field shorthands used by the point formulas ----

#if defined(__x86_64__)
// The linear operations in registers, so that a value passes from one to the next without a trip
// through memory: the carry chains, then the correction selected by cmov or by a mask of the borrow.
inline Fe add(const Fe& a, const Fe& b) {
    u64 r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], c, t0, t1, t2, t3;
    __asm__("addq %[b0], %[r0]\n adcq %[b1], %[r1]\n adcq %[b2], %[r2]\n adcq %[b3], %[r3]\n sbbq %[c], %[c]\n"
            // the sum minus p, kept unless that borrows past the sum's carry
            "movq %[r0], %[t0]\n movq %[r1], %[t1]\n movq %[r2], %[t2]\n movq %[r3], %[t3]\n"
            "subq $-1, %[t0]\n sbbq %[p1], %[t1]\n sbbq $-1, %[t2]\n sbbq %[p3], %[t3]\n sbbq $0, %[c]\n"
            "cmovncq %[t0], %[r0]\n cmovncq %[t1], %[r1]\n cmovncq %[t2], %[r2]\n cmovncq %[t3], %[r3]\n"
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [c] "=&r"(c), [t0] "=&r"(t0),
              [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
            : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [p1] "m"(kP1), [p3] "m"(kP3)
            : "cc");
    return Fe{{r0, r1, r2, r3}};
}
inline Fe sub(const Fe& a, const Fe& b) {
    u64 r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], m, t1, t3;
    __asm__("subq %[b0], %[r0]\n sbbq %[b1], %[r1]\n sbbq %[b2], %[r2]\n sbbq %[b3], %[r3]\n sbbq %[m], %[m]\n"
            // p where the difference borrowed, 0 elsewhere: its words are m, m & P1, m, m & P3
            "movq %[m], %[t1]\n andq %[p1], %[t1]\n movq %[m], %[t3]\n andq %[p3], %[t3]\n"
            "addq %[m], %[r0]\n adcq %[t1], %[r1]\n adcq %[m], %[r2]\n adcq %[t3], %[r3]\n"
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [t1] "=&r"(t1),
              [t3] "=&r"(t3)
            : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [p1] "m"(kP1), [p3] "m"(kP3)
            : "cc");
    return Fe{{r0, r1, r2, r3}};
}
#else
inline Fe add(const Fe& a, const Fe& b) {
    Fe r;
    add_mod(r.v, a.v, b.v, kModP);
    return r;
}
inline Fe sub(const Fe& a, const Fe& b) {
    Fe r;
    sub_mod(r.v, a.v, b.v, kModP);
    return r;
}
#endif
inline Fe mul(const Fe& a, const Fe& b) {
    Fe r;
    mont_mul(r.v, a.v, b.v, kModP);
    return r;
}
inline Fe sqr(const Fe& a) {
    Fe r;
    mont_sqr(r.v, a.v, kModP);
    return r;
}
inline Fe neg(const Fe& a) {
    Fe r;
    neg_mod(r.v, a.v, kModP);
    return r;
}
inline Fe dbl(const Fe& a) { return add(a, a); }
// a·2⁻¹: an odd a has p added first (the carry out of the top limb becomes bit 255 after the shift).
#if defined(__x86_64__)
inline Fe half(const Fe& a) {
    u64 r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], m, t1, t3, c;
    __asm__("movq %[r0], %[m]\n andq $1, %[m]\n negq %[m]\n"
            "movq %[m], %[t1]\n andq %[p1], %[t1]\n movq %[m], %[t3]\n andq %[p3], %[t3]\n"
            "addq %[m], %[r0]\n adcq %[t1], %[r1]\n adcq %[m], %[r2]\n adcq %[t3], %[r3]\n sbbq %[c], %[c]\n"
            "shrdq $1, %[r1], %[r0]\n shrdq $1, %[r2], %[r1]\n shrdq $1, %[r3], %[r2]\n shrdq $1, %[c], %[r3]\n"
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [t1] "=&r"(t1),
              [t3] "=&r"(t3), [c] "=&r"(c)
            : [p1] "m"(kP1), [p3] "m"(kP3)
            : "cc");
    return Fe{{r0, r1, r2, r3}};
}
#else
inline Fe half(const Fe& a) {
    const u64 odd = mask_if(a.v[0]);
    u64 addend[4];
    for (int i = 0; i < 4; ++i) addend[i] = in_register(kModP.m[i] & odd);
    u64 s[4];
    const u64 carry = add4(s, a.v, addend);
    Fe r;
    for (int i = 0; i < 3; ++i) r.v[i] = (s[i] >> 1) | (s[i + 1] << 63);
    r.v[3] = (s[3] >> 1) | (carry << 63);
    return r;
}
#endif
inline Fe one() { return Fe{{kModP.r[0], kModP.r[1], kModP.r[2], kModP.r[3]}}; }
inline Fe sqr_n(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = sqr(a);
    return a;
}
inline void cmov(Fe& a, const Fe& b, u64 mask) { cmov4(a.v, b.v, mask); }
inline void cmov(Jac& a, const Jac& b, u64 mask) {
    cmov(a.x, b.x, mask);
    cmov(a.y, b.y, mask);
    cmov(a.z, b.z, mask);
}
inline void cmov(Aff& a, const Aff& b, u64 mask) {
    cmov(a.x, b.x, mask);
    cmov(a.y, b.y, mask);
}
inline u64 zero_mask(const Fe& a) { return is_zero_mask(a.v); }
// Mask of a 32-bit equality without a branch.
inline u64 eq32_mask(std::uint32_t a, std::uint32_t b) {
    u64 d = a ^ b;
    return mask_if(((d | (0 - d)) >> 63) ^ 1);
}

}  // namespace crypto::sm2::core::detail
