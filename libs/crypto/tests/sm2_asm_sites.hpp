#pragma once
// The field's assembly inlined where its inputs sit at indexed addresses (sm2_asm_sites.cpp), for the
// test that compares its results with the portable code.

#include <cstddef>

#include "crypto/sm2/core.hpp"

namespace asm_sites {

using crypto::sm2::core::Fe;

// products[k] = a[i + k]·b[j] and squares[k] = a[i + k]², k < 4, through 64-byte-aligned local tables.
void products_at(Fe products[4], Fe squares[4], const Fe* a, const Fe* b, std::size_t i, std::size_t j);
// products[k] = a[ia[k]]·b[ib[k]], k < n.
void products_by_index(Fe* products, const Fe* a, const Fe* b, const unsigned* ia, const unsigned* ib, std::size_t n);

}  // namespace asm_sites
