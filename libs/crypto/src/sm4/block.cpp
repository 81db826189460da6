/*
 * Implements the SM4 block cipher: key expansion, encryption of one or many blocks, and CBC
 * encryption, in a portable form and through two vector implementations. Calls that take no
 * implementation use a choice made once per process; calls that name one fall back to the portable
 * rounds when the CPU lacks it. The portable rounds compute the S-box arithmetically, so neither a
 * branch nor a memory address depends on the data. Encryption and decryption share the same block
 * routine and differ in the order of the round keys.
 */
#include "crypto/sm4/core.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "endian.hpp"
#include "sm4/block_internal.hpp"
#include "sm4/sbox_affine.hpp"
#include "sm4/tables.hpp"

namespace crypto::sm4 {
namespace {

using crypto::detail::load_be32;
using crypto::detail::store_be32;
using detail::rotl;

constexpr std::array<std::uint32_t, 4> kFk = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// Byte j of word i is (4i + j) * 7 mod 256, most significant byte first. Word 1 has the bytes 28,
// 35, 42, 49, that is 0x1c232a31.
constexpr auto kCk = [] {
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xff);
    return ck;
}();

// ---- The portable rounds ----
// The S-box in its affine form (sbox_affine.hpp) with the inversion computed as x^254 in the AES
// field, on the four bytes of a word at once inside one 32-bit integer: shifts, masks and XORs only,
// the same steps for every value.

constexpr std::uint8_t field_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Adds a times 2^i for each set bit i of b. Doubling folds the lost top bit back as 0x1b,
        // so 0x80 becomes 0x1b. This branches on its operands, so it is kept to compile-time
        // evaluation; mul_bytes is the run-time counterpart.
        if (b & (1u << i)) r ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return r;
}

constexpr std::uint8_t field_pow2k(std::uint8_t x, int k) {
    for (int i = 0; i < k; ++i) x = field_mul(x, x);
    return x;
}

// x^254 by square and multiply, fifteen products where a plain chain takes 254: the check below runs
// it on every byte at compile time, within what a compiler evaluates by default.
constexpr std::uint8_t field_inverse(std::uint8_t x) {
    // 254 is 11111110 in binary: eight squarings, and a multiplication for each bit but the last.
    // Zero yields zero, which the S-box needs as well.
    std::uint8_t r = 1;
    for (int bit = 7; bit >= 0; --bit) {
        r = field_mul(r, r);
        if ((254 >> bit) & 1) r = field_mul(r, x);
    }
    return r;
}

// The affine form gives the standard's S-box: a mistake in a matrix fails the build.
constexpr bool affine_form_matches_table() {
    for (int x = 0; x < 256; ++x) {
        const auto y = static_cast<std::uint8_t>(detail::apply_matrix(detail::kPreAffine, static_cast<std::uint8_t>(x)) ^
                                                 detail::kPreConstant);
        const auto s = static_cast<std::uint8_t>(detail::apply_matrix(detail::kPostAffine, field_inverse(y)) ^
                                                 detail::kPostConstant);
        if (s != detail::kSbox[static_cast<std::size_t>(x)]) return false;
    }
    return true;
}
static_assert(affine_form_matches_table());

constexpr std::uint32_t kByteOnes = 0x01010101u;

// Bit j of every byte spread over that byte: 0x00 or 0xff.
inline std::uint32_t spread_bit(std::uint32_t x, int j) {
    // For x = 0x00000100 and j = 0, bits is 0x100 and the result 0x10000 - 0x100 = 0xff00. For the
    // top byte the shift drops the bit and the unsigned subtraction wraps to 0xff000000, as
    // wanted.
    const std::uint32_t bits = (x >> j) & kByteOnes;
    return (bits << 8) - bits;
}

// A linear byte map, given by its columns, on each byte.
inline std::uint32_t linear_bytes(const std::array<std::uint8_t, 8>& columns, std::uint32_t x) {
    std::uint32_t out = 0;
    // Multiplying by kByteOnes copies column j into all four bytes, and the mask keeps it in those
    // bytes whose bit j is set. The XOR of the kept columns is the matrix product.
    for (int j = 0; j < 8; ++j) out ^= spread_bit(x, j) & (columns[static_cast<std::size_t>(j)] * kByteOnes);
    return out;
}

// Bytewise product in the AES field.
inline std::uint32_t mul_bytes(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (int j = 0; j < 8; ++j) {
        r ^= a & spread_bit(b, j);
        const std::uint32_t top = (a >> 7) & kByteOnes;
        // Clearing the top bits before the shift keeps one byte from spilling into the next. The
        // shifts by 4, 3, 1 and 0 build 0x1b in the bytes that overflowed.
        a = ((a & 0x7f7f7f7fu) << 1) ^ ((top << 4) ^ (top << 3) ^ (top << 1) ^ top);  // top · 0x1b
    }
    return r;
}

// Squarings are linear in a field of characteristic 2: x², x⁴ and x¹⁶ as matrices.
constexpr auto columns_of_power(int k) {
    // Squaring k times is still linear, so one matrix replaces k general products.
    return detail::columns_of(detail::matrix_of([k](std::uint8_t x) { return field_pow2k(x, k); }));
}
constexpr auto kSquare = columns_of_power(1);
constexpr auto kFourth = columns_of_power(2);
constexpr auto kSixteenth = columns_of_power(4);
constexpr auto kPreColumns = detail::columns_of(detail::kPreAffine);
constexpr auto kPostColumns = detail::columns_of(detail::kPostAffine);

// x^254, the inverse of every non-zero byte and 0 for 0: x² · x = x³, (x³)⁴ = x¹², x¹² · x³ = x¹⁵,
// (x¹⁵)¹⁶ = x²⁴⁰, x¹² · x² = x¹⁴, x²⁴⁰ · x¹⁴ = x²⁵⁴.
inline std::uint32_t inverse_bytes(std::uint32_t x) {
    // Only four general products are needed; the other powers come from the cheaper linear maps.
    const std::uint32_t x2 = linear_bytes(kSquare, x);
    const std::uint32_t x3 = mul_bytes(x2, x);
    const std::uint32_t x12 = linear_bytes(kFourth, x3);
    const std::uint32_t x15 = mul_bytes(x12, x3);
    const std::uint32_t x240 = linear_bytes(kSixteenth, x15);
    return mul_bytes(x240, mul_bytes(x12, x2));
}

std::uint32_t sbox_word_portable(std::uint32_t x) {
    // Bytes go through the first affine map, the inversion and the second affine map, the same
    // sequence that the compile-time check runs against the table.
    const std::uint32_t y = linear_bytes(kPreColumns, x) ^ (detail::kPreConstant * kByteOnes);
    return linear_bytes(kPostColumns, inverse_bytes(y)) ^ (detail::kPostConstant * kByteOnes);
}

void crypt_block_portable(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    // The whole input is loaded before anything is written, so in and out may be the same buffer.
    std::uint32_t x[4] = {load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)};
    for (int i = 0; i < 32; ++i)
        x[i & 3] ^= detail::round_linear(sbox_word_portable(x[(i + 1) & 3] ^ x[(i + 2) & 3] ^ x[(i + 3) & 3] ^ rk[i]));
    // The words leave in reverse order. This is what lets the same routine undo itself when given
    // the round keys backwards.
    store_be32(out, x[3]);
    store_be32(out + 4, x[2]);
    store_be32(out + 8, x[1]);
    store_be32(out + 12, x[0]);
    OPENSSL_cleanse(x, sizeof x);
}

void crypt_blocks_portable(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t b = 0; b < n; ++b) crypt_block_portable(rk, in + kBlockSize * b, out + kBlockSize * b);
}

void cbc_encrypt_portable(const RoundKeys& rk, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t n) {
    std::uint8_t block[kBlockSize];
    // From the second block on this points at the ciphertext just written, so the blocks must run
    // in order. The iv is not updated: to continue a message, the caller passes the last
    // ciphertext block as the next iv.
    const std::uint8_t* previous = iv;
    for (std::size_t b = 0; b < n; ++b) {
        // The XOR goes to a local buffer, so encrypting in place works: input block b is read
        // before output block b replaces it.
        for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = in[kBlockSize * b + i] ^ previous[i];
        crypt_block_portable(rk, block, out + kBlockSize * b);
        previous = out + kBlockSize * b;
    }
    OPENSSL_cleanse(block, sizeof block);
}

bool cpu_has_gfni_avx512() {
    __builtin_cpu_init();
    // These features are reported separately by the CPU, so having one does not imply the others.
    return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
}

bool cpu_has_aesni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

// Running a vector variant on a CPU without its instructions would trap, so the calls that take an
// implementation pass it through here first.
Implementation usable(Implementation impl) { return implementation_available(impl) ? impl : Implementation::Portable; }

std::uint32_t sbox_word(std::uint32_t x) {
    // The key schedule goes through the same dispatch as the data; all variants must give the same
    // S-box output, or round keys would depend on the CPU.
    switch (active_implementation()) {
        case Implementation::GfniAvx512: return detail::sbox_word_gfni(x);
        case Implementation::AesNi: return detail::sbox_word_aesni(x);
        case Implementation::Portable: break;
    }
    return sbox_word_portable(x);
}

}  // namespace

RoundKeys expand_key(const std::uint8_t key[kKeySize]) {
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFk[i];
    RoundKeys rk{};
    for (int i = 0; i < 32; ++i) {
        const std::uint32_t b = sbox_word(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]);
        // The key schedule has its own linear step, with rotations by 13 and 23, and must not use
        // the round_linear of the data rounds.
        k[i % 4] ^= b ^ rotl(b, 13) ^ rotl(b, 23);
        rk[i] = k[i % 4];
    }
    // The schedule can be run backwards from its last four words to the key, so they are wiped
    // like the key itself.
    OPENSSL_cleanse(k, sizeof k);
    return rk;
}

RoundKeys reversed(const RoundKeys& rk) {
    RoundKeys out{};
    // The last round key comes first, which turns the block routine into decryption.
    for (std::size_t i = 0; i < rk.size(); ++i) out[i] = rk[rk.size() - 1 - i];
    return out;
}

bool implementation_available(Implementation impl) {
    switch (impl) {
        case Implementation::Portable: return true;
        case Implementation::GfniAvx512: {
            // A function-local static is initialized once, on first use and with thread-safe
            // initialization, so later calls just read the stored answer.
            static const bool available = cpu_has_gfni_avx512();
            return available;
        }
        case Implementation::AesNi: {
            static const bool available = cpu_has_aesni();
            return available;
        }
    }
    // Reached for a value outside the enumeration; usable then turns it into the portable choice.
    return false;
}

Implementation active_implementation() {
    // By measurement: the GFNI pass is about ten times as fast as the portable rounds, the AES-NI one twice.
    static const Implementation impl = implementation_available(Implementation::GfniAvx512) ? Implementation::GfniAvx512
                                       : implementation_available(Implementation::AesNi)    ? Implementation::AesNi
                                                                                            : Implementation::Portable;
    return impl;
}

void crypt_block_with(Implementation impl, const RoundKeys& rk, const std::uint8_t in[kBlockSize],
                      std::uint8_t out[kBlockSize]) {
    // The variants are interchangeable in result, so a request the CPU cannot meet changes the
    // speed and not the output.
    switch (usable(impl)) {
        case Implementation::GfniAvx512: detail::crypt_block_gfni(rk, in, out); return;
        case Implementation::AesNi: detail::crypt_block_aesni(rk, in, out); return;
        case Implementation::Portable: break;
    }
    crypt_block_portable(rk, in, out);
}

void crypt_block(const RoundKeys& rk, const std::uint8_t in[kBlockSize], std::uint8_t out[kBlockSize]) {
    crypt_block_with(active_implementation(), rk, in, out);
}

void crypt_blocks_with(Implementation impl, const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t n) {
    // The result is the same as n calls for single blocks; with n = 0 the portable loop writes
    // nothing.
    switch (usable(impl)) {
        case Implementation::GfniAvx512: detail::crypt_blocks_gfni_avx512(rk, in, out, n); return;
        case Implementation::AesNi: detail::crypt_blocks_aesni(rk, in, out, n); return;
        case Implementation::Portable: break;
    }
    crypt_blocks_portable(rk, in, out, n);
}

void crypt_blocks(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    crypt_blocks_with(active_implementation(), rk, in, out, n);
}

void detail::crypt_blocks_whitened(const RoundKeys& rk, const std::uint8_t* in, const std::uint8_t* whitening,
                                   std::uint8_t* out, std::size_t n) {
    // Computes E(in XOR whitening) XOR whitening, with 16 whitening bytes per block. The GFNI
    // variant takes the whitening along with the blocks, while the others need separate passes
    // over the data.
    if (active_implementation() == Implementation::GfniAvx512) {
        crypt_blocks_whitened_gfni_avx512(rk, in, whitening, out, n);
        return;
    }
    // The whitened input is held in out and encrypted there. The whitening is read again after out
    // has been written, so the two must not overlap; in may equal out.
    for (std::size_t i = 0; i < n * kBlockSize; ++i) out[i] = in[i] ^ whitening[i];
    crypt_blocks(rk, out, out, n);
    for (std::size_t i = 0; i < n * kBlockSize; ++i) out[i] ^= whitening[i];
}

void cbc_encrypt_with(Implementation impl, const RoundKeys& rk, const std::uint8_t iv[kBlockSize],
                      const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // Each block depends on the ciphertext before it, so unlike crypt_blocks this cannot process
    // the blocks of one message in parallel, whichever variant runs.
    switch (usable(impl)) {
        case Implementation::GfniAvx512: detail::cbc_encrypt_gfni(rk, iv, in, out, n); return;
        case Implementation::AesNi: detail::cbc_encrypt_aesni(rk, iv, in, out, n); return;
        case Implementation::Portable: break;
    }
    cbc_encrypt_portable(rk, iv, in, out, n);
}

void cbc_encrypt(const RoundKeys& rk, const std::uint8_t iv[kBlockSize], const std::uint8_t* in, std::uint8_t* out,
                 std::size_t n) {
    cbc_encrypt_with(active_implementation(), rk, iv, in, out, n);
}

}  // namespace crypto::sm4
