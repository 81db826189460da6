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
// Montgomery product modulo p with mulx and the two carry chains of adcx/adox (BMI2 and ADX), the
// reduction interleaved row by row in the same shift form as redc_p. Six registers rotate through the
// words of the running sum. r may alias a or b: it is written only at the end.
inline void mont_mul_p_adx(u64 r[4], const u64 a[4], const u64 b[4]) {
    __asm__ volatile(
        "movq 0(%[b]), %%rdx\n"
        "xorl %%ecx, %%ecx\n"
        "mulxq 0(%[a]), %%r8, %%r9\n"
        "mulxq 8(%[a]), %%rax, %%r10\n"
        "adcxq %%rax, %%r9\n"
        "mulxq 16(%[a]), %%rax, %%r11\n"
        "adcxq %%rax, %%r10\n"
        "mulxq 24(%[a]), %%rax, %%r12\n"
        "adcxq %%rax, %%r11\n"
        "adcxq %%rcx, %%r12\n"
        "movq $0, %%r13\n"
        "movq %%r8, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r8, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r8, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %%r14\n"
        "sbbq %%rax, %%r14\n"
        "sbbq %%rbx, %%r8\n"
        "addq %%rcx, %%r9\n"
        "adcq %%rdx, %%r10\n"
        "adcq %%r14, %%r11\n"
        "adcq %%r8, %%r12\n"
        "adcq $0, %%r13\n"
        "movq 8(%[b]), %%rdx\n"
        "xorl %%ecx, %%ecx\n"
        "movq $0, %%r8\n"
        "mulxq 0(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r9\n"
        "adcxq %%rbx, %%r10\n"
        "mulxq 8(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r10\n"
        "adcxq %%rbx, %%r11\n"
        "mulxq 16(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r11\n"
        "adcxq %%rbx, %%r12\n"
        "mulxq 24(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r12\n"
        "adcxq %%rbx, %%r13\n"
        "adoxq %%rcx, %%r13\n"
        "adcxq %%rcx, %%r8\n"
        "adoxq %%rcx, %%r8\n"
        "movq %%r9, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r9, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r9, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %%r14\n"
        "sbbq %%rax, %%r14\n"
        "sbbq %%rbx, %%r9\n"
        "addq %%rcx, %%r10\n"
        "adcq %%rdx, %%r11\n"
        "adcq %%r14, %%r12\n"
        "adcq %%r9, %%r13\n"
        "adcq $0, %%r8\n"
        "movq 16(%[b]), %%rdx\n"
        "xorl %%ecx, %%ecx\n"
        "movq $0, %%r9\n"
        "mulxq 0(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r10\n"
        "adcxq %%rbx, %%r11\n"
        "mulxq 8(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r11\n"
        "adcxq %%rbx, %%r12\n"
        "mulxq 16(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r12\n"
        "adcxq %%rbx, %%r13\n"
        "mulxq 24(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r13\n"
        "adcxq %%rbx, %%r8\n"
        "adoxq %%rcx, %%r8\n"
        "adcxq %%rcx, %%r9\n"
        "adoxq %%rcx, %%r9\n"
        "movq %%r10, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r10, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r10, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %%r14\n"
        "sbbq %%rax, %%r14\n"
        "sbbq %%rbx, %%r10\n"
        "addq %%rcx, %%r11\n"
        "adcq %%rdx, %%r12\n"
        "adcq %%r14, %%r13\n"
        "adcq %%r10, %%r8\n"
        "adcq $0, %%r9\n"
        "movq 24(%[b]), %%rdx\n"
        "xorl %%ecx, %%ecx\n"
        "movq $0, %%r10\n"
        "mulxq 0(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r11\n"
        "adcxq %%rbx, %%r12\n"
        "mulxq 8(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r12\n"
        "adcxq %%rbx, %%r13\n"
        "mulxq 16(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r13\n"
        "adcxq %%rbx, %%r8\n"
        "mulxq 24(%[a]), %%rax, %%rbx\n"
        "adoxq %%rax, %%r8\n"
        "adcxq %%rbx, %%r9\n"
        "adoxq %%rcx, %%r9\n"
        "adcxq %%rcx, %%r10\n"
        "adoxq %%rcx, %%r10\n"
        "movq %%r11, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r11, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r11, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %%r14\n"
        "sbbq %%rax, %%r14\n"
        "sbbq %%rbx, %%r11\n"
        "addq %%rcx, %%r12\n"
        "adcq %%rdx, %%r13\n"
        "adcq %%r14, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq %%r12, %%rax\n"
        "movq %%r13, %%rbx\n"
        "movq %%r8, %%rcx\n"
        "movq %%r9, %%rdx\n"
        "subq $-1, %%rax\n"
        "movabsq $0xFFFFFFFF00000000, %%r14\n"
        "sbbq %%r14, %%rbx\n"
        "sbbq $-1, %%rcx\n"
        "movabsq $0xFFFFFFFEFFFFFFFF, %%r14\n"
        "sbbq %%r14, %%rdx\n"
        "sbbq $0, %%r10\n"
        "cmovncq %%rax, %%r12\n"
        "cmovncq %%rbx, %%r13\n"
        "cmovncq %%rcx, %%r8\n"
        "cmovncq %%rdx, %%r9\n"
        "movq %%r12, 0(%[r])\n"
        "movq %%r13, 8(%[r])\n"
        "movq %%r8, 16(%[r])\n"
        "movq %%r9, 24(%[r])\n"
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// Dedicated squaring on the same instructions: the six cross products once, doubled, plus the four
// squares, then the four reduction rounds on the eight words in registers.
inline void mont_sqr_p_adx(u64 r[4], const u64 a[4]) {
    const u64* src = a;  // its register is reused as a scratch once the product is formed
    __asm__ volatile(
        "movq 0(%[a]), %%rdx\n"
        "mulxq 8(%[a]), %%r9, %%r10\n"
        "mulxq 16(%[a]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "mulxq 24(%[a]), %%rax, %%r12\n"
        "adcq %%rax, %%r11\n"
        "movq 8(%[a]), %%rdx\n"
        "mulxq 24(%[a]), %%rax, %%r13\n"
        "adcq %%rax, %%r12\n"
        "movq 16(%[a]), %%rdx\n"
        "mulxq 24(%[a]), %%rax, %%r14\n"
        "adcq %%rax, %%r13\n"
        "adcq $0, %%r14\n"
        "movq 8(%[a]), %%rdx\n"
        "mulxq 16(%[a]), %%rax, %%rbx\n"
        "addq %%rax, %%r11\n"
        "adcq %%rbx, %%r12\n"
        "adcq $0, %%r13\n"
        "adcq $0, %%r14\n"
        "movq $0, %%r15\n"
        "addq %%r9, %%r9\n"
        "adcq %%r10, %%r10\n"
        "adcq %%r11, %%r11\n"
        "adcq %%r12, %%r12\n"
        "adcq %%r13, %%r13\n"
        "adcq %%r14, %%r14\n"
        "adcq %%r15, %%r15\n"
        "movq 0(%[a]), %%rdx\n"
        "mulxq %%rdx, %%r8, %%rax\n"
        "addq %%rax, %%r9\n"
        "movq 8(%[a]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rbx\n"
        "adcq %%rax, %%r10\n"
        "adcq %%rbx, %%r11\n"
        "movq 16(%[a]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rbx\n"
        "adcq %%rax, %%r12\n"
        "adcq %%rbx, %%r13\n"
        "movq 24(%[a]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rbx\n"
        "adcq %%rax, %%r14\n"
        "adcq %%rbx, %%r15\n"
        "movq %%r8, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r8, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r8, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %[a]\n"
        "sbbq %%rax, %[a]\n"
        "sbbq %%rbx, %%r8\n"
        "addq %%rcx, %%r9\n"
        "adcq %%rdx, %%r10\n"
        "adcq %[a], %%r11\n"
        "adcq %%r8, %%r12\n"
        "movq $0, %%r8\n"
        "adcq $0, %%r13\n"
        "adcq $0, %%r14\n"
        "adcq $0, %%r15\n"
        "adcq $0, %%r8\n"
        "movq %%r9, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r9, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r9, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %[a]\n"
        "sbbq %%rax, %[a]\n"
        "sbbq %%rbx, %%r9\n"
        "addq %%rcx, %%r10\n"
        "adcq %%rdx, %%r11\n"
        "adcq %[a], %%r12\n"
        "adcq %%r9, %%r13\n"
        "adcq $0, %%r14\n"
        "adcq $0, %%r15\n"
        "adcq $0, %%r8\n"
        "movq %%r10, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r10, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r10, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %[a]\n"
        "sbbq %%rax, %[a]\n"
        "sbbq %%rbx, %%r10\n"
        "addq %%rcx, %%r11\n"
        "adcq %%rdx, %%r12\n"
        "adcq %[a], %%r13\n"
        "adcq %%r10, %%r14\n"
        "adcq $0, %%r15\n"
        "adcq $0, %%r8\n"
        "movq %%r11, %%rax\n"
        "shlq $32, %%rax\n"
        "movq %%r11, %%rbx\n"
        "shrq $32, %%rbx\n"
        "movq %%r11, %%rcx\n"
        "subq %%rax, %%rcx\n"
        "movq $0, %%rdx\n"
        "sbbq %%rbx, %%rdx\n"
        "movq $0, %[a]\n"
        "sbbq %%rax, %[a]\n"
        "sbbq %%rbx, %%r11\n"
        "addq %%rcx, %%r12\n"
        "adcq %%rdx, %%r13\n"
        "adcq %[a], %%r14\n"
        "adcq %%r11, %%r15\n"
        "adcq $0, %%r8\n"
        "movq %%r12, %%rax\n"
        "movq %%r13, %%rbx\n"
        "movq %%r14, %%rcx\n"
        "movq %%r15, %%rdx\n"
        "subq $-1, %%rax\n"
        "movabsq $0xFFFFFFFF00000000, %[a]\n"
        "sbbq %[a], %%rbx\n"
        "sbbq $-1, %%rcx\n"
        "movabsq $0xFFFFFFFEFFFFFFFF, %[a]\n"
        "sbbq %[a], %%rdx\n"
        "sbbq $0, %%r8\n"
        "cmovncq %%rax, %%r12\n"
        "cmovncq %%rbx, %%r13\n"
        "cmovncq %%rcx, %%r14\n"
        "cmovncq %%rdx, %%r15\n"
        "movq %%r12, 0(%[r])\n"
        "movq %%r13, 8(%[r])\n"
        "movq %%r14, 16(%[r])\n"
        "movq %%r15, 24(%[r])\n"
        : [a] "+&r"(src)
        : [r] "r"(r)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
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
