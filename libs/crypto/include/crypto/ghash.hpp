#pragma once
// The GHASH core of GCM: multiplication by the hash subkey H in GF(2^128) with GCM's bit order and
// the polynomial x^128 + x^7 + x^2 + x + 1. Shared by the sidecar's SM4-GCM and the client's layer.
// The accumulator is the 16-byte big-endian block Y; folding a block B gives Y = (Y ^ B)·H.
// Several blocks at once use carry-less multiplication when the CPU has it; every path gives the
// same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::ghash {

inline constexpr std::size_t kBlockSize = 16;
using Block = std::array<std::uint8_t, kBlockSize>;

enum class Implementation {
    Portable,  // integer products of bits taken four apart (Karatsuba), no table: constant time
    Pclmul,    // carry-less multiply, four blocks per reduction
};
bool implementation_available(Implementation impl);
Implementation active_implementation();

// The per-key tables for one H; wiped when the value goes.
class Key {
public:
    explicit Key(const std::uint8_t h[kBlockSize]);
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();

    struct Entry {
        std::uint64_t high;
        std::uint64_t low;
    };
    // Entry i is H times the block whose first four bits are those of i; entry 8, H itself, is what the
    // portable path multiplies by.
    std::array<Entry, 16> table{};
    // H, H^2, H^3, H^4 with their bytes reversed, the form the carry-less path works in.
    std::array<Block, 4> powers{};
};

// Folds n whole blocks into y.
void multiply_blocks(const Key& key, Block& y, const std::uint8_t* blocks, std::size_t n);
// Folds data into y; a final partial block is padded with zero bytes. Empty data leaves y unchanged.
void update(const Key& key, Block& y, std::span<const std::uint8_t> data);

// multiply_blocks with a chosen implementation; an unavailable one falls back to Portable.
void multiply_blocks_with(Implementation impl, const Key& key, Block& y, const std::uint8_t* blocks,
                          std::size_t n);

}  // namespace crypto::ghash
