#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/ghash.hpp"
#include "endian.hpp"
#include "ghash/ghash_internal.hpp"

namespace crypto::ghash {
namespace {

using crypto::detail::load_be64;
using crypto::detail::store_be64;

// The low 64 bits of the carry-less product of x and y, by integer multiplications of their bits taken
// four apart: below bit 60 at most 15 products meet in a position (a 16th at bit 60 carries out of the
// word), so no carry reaches the next bit of the same group. No table, no branch, no data-led index.
std::uint64_t clmul_low(std::uint64_t x, std::uint64_t y) {
    constexpr std::uint64_t kGroup[4] = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x4444444444444444ULL,
                                         0x8888888888888888ULL};
    std::uint64_t xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = x & kGroup[i];
        ys[i] = y & kGroup[i];
    }
    std::uint64_t z = 0;
    for (int k = 0; k < 4; ++k) {
        std::uint64_t sum = 0;
        for (int i = 0; i < 4; ++i) sum ^= xs[i] * ys[(k - i + 4) % 4];
        z |= sum & kGroup[k];
    }
    return z;
}

std::uint64_t reverse_bits(std::uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(x);
}

// Y = (Y ^ B)·H for each block B, in constant time: GCM's bit order read as reflected polynomials,
// three 64-bit products by Karatsuba (their high halves from the bit-reversed operands), then the
// 256-bit result shifted by one bit and reduced.
void multiply_blocks_portable(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n) {
    const std::uint64_t h1 = key.table[8].high, h0 = key.table[8].low;
    const std::uint64_t h2 = h0 ^ h1, h0r = reverse_bits(h0), h1r = reverse_bits(h1), h2r = h0r ^ h1r;
    std::uint64_t y1 = load_be64(y.data()), y0 = load_be64(y.data() + 8);
    for (std::size_t b = 0; b < n; ++b, blocks += kBlockSize) {
        y1 ^= load_be64(blocks);
        y0 ^= load_be64(blocks + 8);
        const std::uint64_t y2 = y0 ^ y1, y0r = reverse_bits(y0), y1r = reverse_bits(y1), y2r = y0r ^ y1r;
        const std::uint64_t z0 = clmul_low(y0, h0), z1 = clmul_low(y1, h1);
        std::uint64_t z2 = clmul_low(y2, h2) ^ z0 ^ z1;
        std::uint64_t z0h = clmul_low(y0r, h0r), z1h = clmul_low(y1r, h1r);
        std::uint64_t z2h = clmul_low(y2r, h2r) ^ z0h ^ z1h;
        z0h = reverse_bits(z0h) >> 1;
        z1h = reverse_bits(z1h) >> 1;
        z2h = reverse_bits(z2h) >> 1;
        std::uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
        v3 = (v3 << 1) | (v2 >> 63);
        v2 = (v2 << 1) | (v1 >> 63);
        v1 = (v1 << 1) | (v0 >> 63);
        v0 <<= 1;
        v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
        v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
        v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
        v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
        y0 = v2;
        y1 = v3;
    }
    store_be64(y.data(), y1);
    store_be64(y.data() + 8, y0);
}

bool cpu_has_pclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

}  // namespace

bool implementation_available(Implementation impl) {
    switch (impl) {
        case Implementation::Portable: return true;
        case Implementation::Pclmul: {
            static const bool available = cpu_has_pclmul();
            return available;
        }
    }
    return false;
}

Implementation active_implementation() {
    static const Implementation impl =
        implementation_available(Implementation::Pclmul) ? Implementation::Pclmul : Implementation::Portable;
    return impl;
}

Key::Key(const std::uint8_t h[kBlockSize]) {
    // Entry 8 is H; entries 4, 2, 1 are H·x, H·x², H·x³ (a right shift with reduction each);
    // every other entry is the XOR of the entries of its bits.
    std::uint64_t vh = load_be64(h), vl = load_be64(h + 8);
    table[8] = {vh, vl};
    for (int i = 4; i > 0; i >>= 1) {
        // A mask rather than a branch: H is secret.
        const std::uint64_t carry = (0 - (vl & 1)) & 0xE100000000000000ULL;
        vl = (vh << 63) | (vl >> 1);
        vh = (vh >> 1) ^ carry;
        table[i] = {vh, vl};
    }
    for (int i = 2; i <= 8; i *= 2)
        for (int j = 1; j < i; ++j) table[i + j] = {table[i].high ^ table[j].high, table[i].low ^ table[j].low};
    if (implementation_available(Implementation::Pclmul)) detail::compute_powers_pclmul(h, powers);
}

Key::~Key() {
    OPENSSL_cleanse(table.data(), sizeof table);
    OPENSSL_cleanse(powers.data(), sizeof powers);
}

void multiply_blocks_with(Implementation impl, const Key& key, Block& y, const std::uint8_t* blocks,
                          std::size_t n) {
    if (impl == Implementation::Pclmul && implementation_available(impl)) {
        detail::multiply_blocks_pclmul(key, y, blocks, n);
        return;
    }
    multiply_blocks_portable(key, y, blocks, n);
}

void multiply_blocks(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n) {
    multiply_blocks_with(active_implementation(), key, y, blocks, n);
}

void update(const Key& key, Block& y, std::span<const std::uint8_t> data) {
    const std::size_t whole = data.size() / kBlockSize;
    multiply_blocks(key, y, data.data(), whole);
    const std::size_t rest = data.size() % kBlockSize;
    if (rest == 0) return;
    Block last{};
    std::memcpy(last.data(), data.data() + whole * kBlockSize, rest);
    multiply_blocks(key, y, last.data(), 1);
}

}  // namespace crypto::ghash
