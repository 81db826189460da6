#include "crypto/sm4/core.hpp"

#include <openssl/crypto.h>

#include "endian.hpp"
#include "sm4/block_internal.hpp"
#include "sm4/tables.hpp"

namespace crypto::sm4 {
namespace {

using detail::kRoundTables;
using crypto::detail::load_be32;
using crypto::detail::store_be32;
using detail::rotl;

constexpr std::array<std::uint32_t, 4> kFk = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr auto kCk = [] {
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xff);
    return ck;
}();

std::uint32_t t_sbox(std::uint32_t x) { return detail::round_linear(detail::sbox_word(x)); }

std::uint32_t t_table(std::uint32_t x) {
    return kRoundTables[3][x >> 24] ^ kRoundTables[2][(x >> 16) & 0xff] ^ kRoundTables[1][(x >> 8) & 0xff] ^
           kRoundTables[0][x & 0xff];
}

}  // namespace

RoundKeys expand_key(const std::uint8_t key[kKeySize]) {
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFk[i];
    RoundKeys rk{};
    for (int i = 0; i < 32; ++i) {
        const std::uint32_t b = detail::sbox_word(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]);
        k[i % 4] ^= b ^ rotl(b, 13) ^ rotl(b, 23);
        rk[i] = k[i % 4];
    }
    OPENSSL_cleanse(k, sizeof k);
    return rk;
}

RoundKeys reversed(const RoundKeys& rk) {
    RoundKeys out{};
    for (std::size_t i = 0; i < rk.size(); ++i) out[i] = rk[rk.size() - 1 - i];
    return out;
}

void crypt_block(const RoundKeys& rk, const std::uint8_t in[kBlockSize], std::uint8_t out[kBlockSize]) {
    std::uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8), x3 = load_be32(in + 12);
    // The outer rounds use the byte S-box and the middle ones the round tables; both give T(x).
    int i = 0;
    for (; i < 4; i += 4) {
        x0 ^= t_sbox(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= t_sbox(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= t_sbox(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= t_sbox(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    for (; i < 28; i += 4) {
        x0 ^= t_table(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= t_table(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= t_table(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= t_table(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    for (; i < 32; i += 4) {
        x0 ^= t_sbox(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= t_sbox(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= t_sbox(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= t_sbox(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    store_be32(out, x3);
    store_be32(out + 4, x2);
    store_be32(out + 8, x1);
    store_be32(out + 12, x0);
}

namespace {

void crypt_blocks_portable(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t b = 0; b < n; ++b) crypt_block(rk, in + kBlockSize * b, out + kBlockSize * b);
}

bool cpu_has_gfni_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
}

bool cpu_has_aesni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

}  // namespace

bool implementation_available(Implementation impl) {
    switch (impl) {
        case Implementation::Portable: return true;
        case Implementation::GfniAvx512: {
            static const bool available = cpu_has_gfni_avx512();
            return available;
        }
        case Implementation::AesNi: {
            static const bool available = cpu_has_aesni();
            return available;
        }
    }
    return false;
}

Implementation active_implementation() {
    // By measurement: the GFNI pass is about ten times as fast as the portable rounds, the AES-NI one twice.
    static const Implementation impl = implementation_available(Implementation::GfniAvx512) ? Implementation::GfniAvx512
                                       : implementation_available(Implementation::AesNi)    ? Implementation::AesNi
                                                                                            : Implementation::Portable;
    return impl;
}

void crypt_blocks_with(Implementation impl, const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t n) {
    if (impl == Implementation::GfniAvx512 && implementation_available(impl)) {
        detail::crypt_blocks_gfni_avx512(rk, in, out, n);
        return;
    }
    if (impl == Implementation::AesNi && implementation_available(impl)) {
        detail::crypt_blocks_aesni(rk, in, out, n);
        return;
    }
    crypt_blocks_portable(rk, in, out, n);
}

void crypt_blocks(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    crypt_blocks_with(active_implementation(), rk, in, out, n);
}

}  // namespace crypto::sm4
