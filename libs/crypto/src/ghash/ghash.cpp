#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/ghash.hpp"
#include "endian.hpp"
#include "ghash/ghash_internal.hpp"

namespace crypto::ghash {
namespace {

// Reductions of the four bits shifted out per step, used shifted left by 48 bits.
constexpr std::uint16_t kReduction[16] = {0x0000, 0x1C20, 0x3840, 0x2460, 0x7080, 0x6CA0, 0x48C0, 0x54E0,
                                          0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0, 0xA9C0, 0xB5E0};

using crypto::detail::load_be64;
using crypto::detail::store_be64;

// Z = X·H by nibbles, from the low nibble of the last byte towards the first byte.
void multiply_portable(const Key& key, Block& x) {
    const auto& t = key.table;
    std::uint64_t zh = t[x[15] & 0xf].high, zl = t[x[15] & 0xf].low;
    auto step = [&](unsigned v) {
        const unsigned r = zl & 0xf;
        zl = (zh << 60) | (zl >> 4);
        zh = (zh >> 4) ^ (std::uint64_t{kReduction[r]} << 48);
        zh ^= t[v].high;
        zl ^= t[v].low;
    };
    step(x[15] >> 4);
    for (int i = 14; i >= 0; --i) {
        step(x[i] & 0xf);
        step(x[i] >> 4);
    }
    store_be64(x.data(), zh);
    store_be64(x.data() + 8, zl);
}

void multiply_blocks_portable(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n) {
    for (std::size_t b = 0; b < n; ++b, blocks += kBlockSize) {
        for (std::size_t i = 0; i < kBlockSize; ++i) y[i] ^= blocks[i];
        multiply_portable(key, y);
    }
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
        const std::uint64_t carry = (vl & 1) ? 0xE100000000000000ULL : 0;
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
