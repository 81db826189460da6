// Call sites of the field's assembly that leave it the fewest registers: inputs at base + index
// addresses, in a realigned frame, with a frame pointer. Built at -O3 whatever the build type, so
// constraints that do not hold wherever the code is inlined break the build here; crypto_clang_o0_check
// compiles the same file with clang at -O0 under the sanitizers.

#include "sm2_asm_sites.hpp"

#include "../src/sm2/core/arith.hpp"

namespace asm_sites {

namespace d = crypto::sm2::core::detail;

void products_at(Fe products[4], Fe squares[4], const Fe* a, const Fe* b, std::size_t i, std::size_t j) {
    alignas(64) Fe t[4];
    alignas(64) Fe s[4];
    for (std::size_t k = 0; k < 4; ++k) {
        d::mont_mul_p_adx(t[k].v, a[i + k].v, b[j].v);
        d::mont_sqr_p_adx(s[k].v, a[i + k].v);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        products[k] = t[k];
        squares[k] = s[k];
    }
}

void products_by_index(Fe* products, const Fe* a, const Fe* b, const unsigned* ia, const unsigned* ib, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) d::mont_mul_p_adx(products[k].v, a[ia[k]].v, b[ib[k]].v);
}

}  // namespace asm_sites
