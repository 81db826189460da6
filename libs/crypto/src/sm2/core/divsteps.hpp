#pragma once
// Constant-time inversion modulo the field prime or the group order (see divsteps.cpp).

#include "arith.hpp"

namespace crypto::sm2::core::detail {

// x⁻¹ mod m for a plain x below m; 0 gives 0. Constant time in x.
void inverse_divsteps(u64 out[4], const u64 x[4], const Modulus& mod);

}  // namespace crypto::sm2::core::detail

namespace crypto::sm2::core {

// The same inverses by exponentiation (a^(m−2)): what fe_inv and sc_inv fall back on, and what the
// tests compare the divsteps with.
Fe fe_inv_chain(const Fe& a);
Sc sc_inv_chain(const Sc& a);

}  // namespace crypto::sm2::core
