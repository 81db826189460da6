#pragma once
// Inline four-limb arithmetic behind core.hpp, shared by the core's translation units so the point
// formulas and multiplications inline the field operations. Everything here is branch-free on values.

#include <cstdint>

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
inline void cmov4(u64 a[4], const u64 b[4], u64 mask) {
    for (int i = 0; i < 4; ++i) a[i] = (a[i] & ~mask) | (b[i] & mask);
}

// r = a − b, returning the borrow (0 or 1).
inline u64 sub4(u64 r[4], const u64 a[4], const u64 b[4]) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = (u128)a[i] - b[i] - borrow;
        r[i] = (u64)t;
        borrow = (u64)(t >> 64) & 1;
    }
    return borrow;
}
inline u64 add4(u64 r[4], const u64 a[4], const u64 b[4]) {
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = (u128)a[i] + b[i] + carry;
        r[i] = (u64)t;
        carry = (u64)(t >> 64);
    }
    return carry;
}

// (carry : v) reduced once by m: keeps v − m unless that borrows past the carry word.
inline void reduce_once(u64 r[4], const u64 v[4], u64 carry, const u64 m[4]) {
    u64 d[4];
    u64 borrow = sub4(d, v, m);
    u64 keep = mask_if(borrow & ~carry);
    for (int i = 0; i < 4; ++i) r[i] = (v[i] & keep) | (d[i] & ~keep);
}

inline void add_mod(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    u64 s[4];
    u64 carry = add4(s, a, b);
    reduce_once(r, s, carry, mod.m);
}
inline void sub_mod(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    u64 d[4];
    u64 mask = mask_if(sub4(d, a, b));
    u64 addend[4] = {mod.m[0] & mask, mod.m[1] & mask, mod.m[2] & mask, mod.m[3] & mask};
    add4(r, d, addend);
}
inline void neg_mod(u64 r[4], const u64 a[4], const Modulus& mod) {
    u64 d[4];
    sub4(d, mod.m, a);
    u64 nz = ~is_zero_mask(a);
    for (int i = 0; i < 4; ++i) r[i] = d[i] & nz;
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

inline void mul_wide(u64 t[8], const u64 a[4], const u64 b[4]) {
    for (int i = 0; i < 8; ++i) t[i] = 0;
    for (int i = 0; i < 4; ++i) {
        u64 c = 0;
        for (int j = 0; j < 4; ++j) {
            u128 x = (u128)a[i] * b[j] + t[i + j] + c;
            t[i + j] = (u64)x;
            c = (u64)(x >> 64);
        }
        t[i + 4] = c;
    }
}

// Dedicated squaring: the six cross products once, doubled, plus the four squares.
inline void sqr_wide(u64 t[8], const u64 a[4]) {
    u128 x;
    u64 c;
    for (int i = 0; i < 8; ++i) t[i] = 0;
    // cross products a[i]·a[j], i < j
    for (int i = 0; i < 3; ++i) {
        c = 0;
        for (int j = i + 1; j < 4; ++j) {
            x = (u128)a[i] * a[j] + t[i + j] + c;
            t[i + j] = (u64)x;
            c = (u64)(x >> 64);
        }
        t[i + 4] = c;
    }
    // double them
    t[7] = t[6] >> 63;
    for (int i = 6; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[0] <<= 1;  // t[0] is 0 here, kept for clarity of the shift
    // add the squares
    c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 sq = (u128)a[i] * a[i];
        x = (u128)t[2 * i] + (u64)sq + c;
        t[2 * i] = (u64)x;
        c = (u64)(x >> 64);
        x = (u128)t[2 * i + 1] + (u64)(sq >> 64) + c;
        t[2 * i + 1] = (u64)x;
        c = (u64)(x >> 64);
    }
}

inline void mont_mul(u64 r[4], const u64 a[4], const u64 b[4], const Modulus& mod) {
    u64 t[8];
    mul_wide(t, a, b);
    redc(r, t, mod);
}
inline void mont_sqr(u64 r[4], const u64 a[4], const Modulus& mod) {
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
