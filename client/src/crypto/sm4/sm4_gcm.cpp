/*
 * Provides SM4 in GCM mode, and its GHASH and counter parts as calls of their own. The encrypted
 * zero block keys the hash, and the IV gives the first counter J0, which masks the tag while the
 * data uses the counters after it. Encryption runs the counter pass and then tags the ciphertext;
 * decryption checks the tag first and then runs the same pass. Sealed data is the ciphertext
 * followed by the 16-byte tag. A key and IV pair must not serve two messages, since the key stream
 * would repeat.
 */
#include "crypto/sm4/sm4_gcm.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "codec/bytes.hpp"
#include "crypto/ghash.hpp"

namespace talv::crypto {

namespace sm4 = ::crypto::sm4;
namespace ghash = ::crypto::ghash;

namespace {

constexpr std::size_t kTagSize = 16;
// Counter blocks encrypted per batch: enough for the block core's wide paths, small enough for the stack.
constexpr std::size_t kBatchBlocks = 64;

// High byte first, as GCM wants its lengths: 96 becomes seven zero bytes and then hex 60.
void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Counts in the last four bytes only and stops at the first byte that does not wrap: 00 00 00 FF
// becomes 00 00 01 00. FF FF FF FF wraps to zero without a carry into byte 11, as GCM requires.
void inc32(std::uint8_t* block) {
    for (int i = 15; i >= 12; --i) {
        if (++block[i] != 0) break;
    }
}

Sm4Block hash_subkey(const Sm4RoundKeys& keys) {
    Sm4Block zero{}, h;
    sm4::crypt_block(keys.keys(), zero.data(), h.data());
    return h;
}

Sm4Block pre_counter(const ghash::Key& hk, std::span<const std::uint8_t> iv) {
    Sm4Block j0{};
    if (iv.size() == 12) {
        // A 12-byte IV needs no hashing: J0 is the IV followed by 00 00 00 01.
        std::copy(iv.begin(), iv.end(), j0.begin());
        j0[15] = 1;
        return j0;
    }
    // GHASH(IV ‖ 8 zero bytes ‖ bit length of IV as 64 bits), for the 16-byte IV the only other size.
    std::uint8_t block[32] = {};
    std::copy(iv.begin(), iv.end(), block);
    // Bytes 16 to 23 stay zero and the length fills 24 to 31; a 16-byte IV gives 128, hex 80 in
    // the last byte.
    put_be64(block + 24, static_cast<std::uint64_t>(iv.size()) * 8);
    ghash::multiply_blocks(hk, j0, block, 2);
    return j0;
}

// Hashes the AAD, the ciphertext and a block with both bit lengths, then masks the result with the
// encrypted J0. The lengths keep apart inputs that would look the same once padded with zeros.
Sm4Block tag_of(const Sm4RoundKeys& keys, const ghash::Key& hk, const Sm4Block& j0, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> ciphertext) {
    Sm4Block s{};
    ghash::update(hk, s, aad);
    ghash::update(hk, s, ciphertext);
    std::uint8_t lengths[16];
    put_be64(lengths, static_cast<std::uint64_t>(aad.size()) * 8);
    put_be64(lengths + 8, static_cast<std::uint64_t>(ciphertext.size()) * 8);
    ghash::multiply_blocks(hk, s, lengths, 1);
    Sm4Block mask;
    sm4::crypt_block(keys.keys(), j0.data(), mask.data());
    for (std::size_t i = 0; i < kTagSize; ++i) s[i] ^= mask[i];
    return s;
}

// XOR with the key stream is its own inverse, so this both encrypts and decrypts. The buffer at
// out must hold in.size() bytes; the counter is a copy, so the caller's block does not move.
void gctr_into(const Sm4RoundKeys& keys, std::span<const std::uint8_t> in, std::uint8_t* out, Sm4Block counter) {
    std::uint8_t stream[kBatchBlocks * 16];
    std::size_t done = 0;
    while (done < in.size()) {
        const std::size_t chunk = std::min(in.size() - done, sizeof(stream));
        // Rounded up, so 20 bytes take 2 blocks and the last 12 stream bytes go unused. Only the
        // final batch can be partial, since a full one is 64 · 16 = 1024 bytes.
        const std::size_t blocks = (chunk + 15) / 16;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::copy(counter.begin(), counter.end(), stream + 16 * b);
            inc32(counter.data());
        }
        // The counters are encrypted in place, which turns the buffer into key stream.
        sm4::crypt_blocks(keys.keys(), stream, stream, blocks);
        for (std::size_t i = 0; i < chunk; ++i) out[done + i] = static_cast<std::uint8_t>(in[done + i] ^ stream[i]);
        done += chunk;
    }
    // The key stream together with the ciphertext gives the plaintext, so it is not left on the
    // stack.
    codec::secure_wipe(stream, sizeof(stream));
}

}  // namespace

tl::expected<std::vector<Sm4Block>, Sm4ErrorKind> ghash_blocks(std::span<const std::uint8_t> data) {
    if (data.size() % 16 != 0) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    std::vector<Sm4Block> out(data.size() / 16);
    for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(data.begin() + 16 * i, 16, out[i].begin());
    return out;
}

// Hashes whole blocks from a zero start, with no padding and no length block added; the caller
// supplies those. Empty data gives the zero block.
tl::expected<Sm4Block, Sm4ErrorKind> sm4_ghash(std::span<const std::uint8_t, 16> h, std::span<const std::uint8_t> data) {
    if (data.size() % 16 != 0) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    ghash::Key hk(h.data());
    Sm4Block y{};
    if (!data.empty()) ghash::multiply_blocks(hk, y, data.data(), data.size() / 16);
    return y;
}

// The first block uses initial_counter itself, with no increment before it.
std::vector<std::uint8_t> sm4_gctr(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t, 16> initial_counter) {
    std::vector<std::uint8_t> out(data.size());
    Sm4Block counter;
    std::copy(initial_counter.begin(), initial_counter.end(), counter.begin());
    gctr_into(keys, data, out.data(), counter);
    return out;
}

namespace detail {

std::vector<std::uint8_t> gcm_encrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> iv) {
    Sm4Block h = hash_subkey(keys);
    ghash::Key hk(h.data());
    codec::secure_wipe(h.data(), h.size());
    const Sm4Block j0 = pre_counter(hk, iv);
    Sm4Block first = j0;
    inc32(first.data());
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    gctr_into(keys, plaintext, out.data(), first);
    // The tag covers the ciphertext, so this must follow gctr_into. The span stops short of the 16
    // bytes kept for the tag.
    const Sm4Block tag = tag_of(keys, hk, j0, aad, std::span(out.data(), plaintext.size()));
    std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return out;
}

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> gcm_decrypt(const Sm4RoundKeys& keys,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> sealed,
                                                                  std::span<const std::uint8_t> iv) {
    // Must come before the subtraction below, which would wrap for shorter input. Exactly 16 bytes
    // is valid: an empty message with its tag.
    if (sealed.size() < kTagSize) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    const auto ciphertext = sealed.first(sealed.size() - kTagSize);
    const auto tag = sealed.last(kTagSize);
    Sm4Block h = hash_subkey(keys);
    ghash::Key hk(h.data());
    codec::secure_wipe(h.data(), h.size());
    const Sm4Block j0 = pre_counter(hk, iv);
    const Sm4Block expected = tag_of(keys, hk, j0, aad, ciphertext);
    // Compared in constant time, and nothing is decrypted unless the tag matches.
    if (CRYPTO_memcmp(expected.data(), tag.data(), kTagSize) != 0) return tl::unexpected(Sm4ErrorKind::InvalidTag);
    Sm4Block first = j0;
    inc32(first.data());
    std::vector<std::uint8_t> out(ciphertext.size());
    gctr_into(keys, ciphertext, out.data(), first);
    return out;
}

}  // namespace detail

}  // namespace talv::crypto
