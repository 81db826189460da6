/*
 * Seals and opens messages with SM4 in GCM. The hash key is the encrypted zero block, made once
 * per context; each message then derives J0 from its IV, runs the counter keystream from J0 + 1
 * and hashes the associated data and ciphertext into a tag masked with E_K(J0). Sealing encrypts
 * before it hashes, while opening checks the tag before it decrypts.
 */
#include "crypto/sm4/gcm.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "declassify.hpp"
#include "endian.hpp"
#include "sm4/modes/pooling.hpp"
#include "work_pool.hpp"

namespace crypto {
namespace {

using namespace sm4::detail;
using crypto::detail::load_be32;
using crypto::detail::store_be32;
using crypto::detail::store_be64;
using ghash::Block;

// data[0, n blocks) ^= E_K(cb + first + i), the counter being the last four bytes modulo 2^32.
void ctr_blocks(const sm4::RoundKeys& rk, const Block& cb, std::uint64_t first, std::uint8_t* data, std::size_t n) {
    alignas(64) std::uint8_t stream[kBatchBlocks * kBlock];
    // Unsigned addition gives the modulo 2^32 wrap: a counter of 0xffffffff with first = 1 yields
    // 0, and nothing carries into the twelve bytes before it.
    const std::uint32_t base = load_be32(cb.data() + 12) + static_cast<std::uint32_t>(first);
    for (std::size_t done = 0; done < n;) {
        const std::size_t batch = std::min(kBatchBlocks, n - done);
        for (std::size_t i = 0; i < batch; ++i) {
            // The counter may come from a J0 hashed under H: kept apart from it, the step stops the
            // optimiser from counting the loop on the counter itself and ending it on a secret compare.
            std::uint32_t step = static_cast<std::uint32_t>(done + i);
            asm("" : "+r"(step));
            std::memcpy(stream + i * kBlock, cb.data(), 12);
            store_be32(stream + i * kBlock + 12, base + step);
        }
        // Encrypts the counters in place, turning them into keystream. The last batch may be
        // short, so 100 blocks run as 64 and then 36.
        sm4::crypt_blocks(rk, stream, stream, batch);
        std::uint8_t* out = data + done * kBlock;
        for (std::size_t i = 0; i < batch * kBlock; ++i) out[i] ^= stream[i];
        done += batch;
    }
    // The keystream XORed with the ciphertext gives back the plaintext, so it must not stay on the
    // stack.
    OPENSSL_cleanse(stream, sizeof stream);
}

}  // namespace

// Long data is spread over the pool.
void gcm_ctr(const sm4::RoundKeys& rk, std::span<std::uint8_t> data, const Block& cb) {
    const std::size_t n = data.size() / kBlock;
    const std::size_t rest = data.size() % kBlock;
    if (data.size() < kParallelThreshold) {
        ctr_blocks(rk, cb, 0, data.data(), n);
    } else {
        // Each chunk passes its first block index as the counter offset, so the result does not
        // depend on how the data is split.
        detail::parallel_chunks(n, kMinChunkBlocks, [&](std::size_t begin, std::size_t end) {
            ctr_blocks(rk, cb, begin, data.data() + begin * kBlock, end - begin);
        });
    }
    if (rest != 0) {
        // The partial block takes the counter after the whole ones: 20 bytes give n = 1 and rest =
        // 4, so the tail uses cb + 1. Only rest bytes are copied back and the surplus keystream is
        // dropped.
        std::uint8_t tail[kBlock] = {};
        std::memcpy(tail, data.data() + n * kBlock, rest);
        ctr_blocks(rk, cb, n, tail, 1);
        std::memcpy(data.data() + n * kBlock, tail, rest);
        OPENSSL_cleanse(tail, sizeof tail);
    }
}

namespace {

// A 12-byte IV is used directly, followed by the 32-bit counter 1. Other lengths are hashed,
// closing with a block that holds the IV's length in bits in its last eight bytes, 128 for a
// 16-byte IV.
Block compute_j0(const ghash::Key& hash, std::span<const std::uint8_t> iv) {
    Block j0{};
    if (iv.size() == 12) {
        std::memcpy(j0.data(), iv.data(), 12);
        j0[15] = 1;
        return j0;
    }
    ghash::update(hash, j0, iv);
    Block lengths{};
    store_be64(lengths.data() + 8, std::uint64_t{iv.size()} * 8);
    ghash::multiply_blocks(hash, j0, lengths.data(), 1);
    return j0;
}

// The closing block holds both lengths in bits, so 20 bytes of aad and 32 of ciphertext store 160
// and 256. This ties the tag to where the aad ends and the ciphertext begins.
Block compute_ghash(const ghash::Key& hash, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> c) {
    Block s{};
    ghash::update(hash, s, aad);
    ghash::update(hash, s, c);
    Block lengths{};
    store_be64(lengths.data(), std::uint64_t{aad.size()} * 8);
    store_be64(lengths.data() + 8, std::uint64_t{c.size()} * 8);
    ghash::multiply_blocks(hash, s, lengths.data(), 1);
    return s;
}

// Works on a copy, so the caller's J0 stays intact for the tag mask.
Block inc32(Block cb) {
    store_be32(cb.data() + 12, load_be32(cb.data() + 12) + 1);
    return cb;
}

// E_K(J0) ^ S: the full tag.
Block full_tag(const Sm4Gcm& ctx, const Block& j0, const Block& s) {
    Block tag{};
    sm4_encrypt_block(ctx.key(), tag.data(), j0.data());
    for (std::size_t i = 0; i < kBlock; ++i) tag[i] ^= s[i];
    return tag;
}

// Encrypts the zero block in place to get H, and wipes the raw bytes once the hash key has been
// built from them.
ghash::Key hash_key_of(const Sm4Key& key) {
    Block h{};
    sm4_encrypt_block(key, h.data(), h.data());
    ghash::Key hash(h.data());
    OPENSSL_cleanse(h.data(), h.size());
    return hash;
}

}  // namespace

bool detail::gcm_length_allowed(std::uint64_t len) {
    // The counters J0 + 1 ... J0 + N stay distinct from each other and from J0 (the tag's mask)
    // while N <= 2^32 - 2 blocks.
    constexpr std::uint64_t kMaxBlocks = (std::uint64_t{1} << 32) - 2;
    // Rounds up by division and remainder, since adding 15 first could overflow near the top of
    // the range. 17 bytes count as 1 + 1 = 2 blocks.
    return len / kBlock + (len % kBlock != 0 ? 1 : 0) <= kMaxBlocks;
}

Sm4Gcm gcm_new(const Sm4Key& key) { return Sm4Gcm(key, hash_key_of(key)); }

// Changes its own copy of the context, so a rejected size leaves the caller's as it was.
tl::expected<Sm4Gcm, Sm4Error> gcm_with_tag_size(Sm4Gcm ctx, std::size_t tag_size) {
    if (tag_size < 12 || tag_size > 16) return tl::unexpected(Sm4Error{Sm4Error::Kind::InvalidTagSize});
    ctx.m_tag_size = tag_size;
    return ctx;
}

tl::expected<std::vector<std::uint8_t>, Sm4Error> gcm_seal(const Sm4Gcm& ctx, std::span<const std::uint8_t> iv,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad) {
    if (!detail::gcm_length_allowed(plaintext.size()))
        return tl::unexpected(Sm4Error{Sm4Error::Kind::BlockSizeMismatch});
    const Block j0 = compute_j0(ctx.hash_key(), iv);
    std::vector<std::uint8_t> out(plaintext.size() + ctx.tag_size());
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    // Covers the ciphertext part only, so neither the keystream nor the hash reaches the space
    // kept for the tag.
    const std::span<std::uint8_t> c(out.data(), plaintext.size());
    gcm_ctr(ctx.key().encryption_keys(), c, inc32(j0));
    // Has to follow gcm_ctr: the hash is taken over ciphertext, and c holds plaintext until then.
    const Block tag = full_tag(ctx, j0, compute_ghash(ctx.hash_key(), aad, c));
    std::copy_n(tag.begin(), ctx.tag_size(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return out;
}

tl::expected<std::vector<std::uint8_t>, Sm4Error> gcm_open(const Sm4Gcm& ctx, std::span<const std::uint8_t> iv,
                                                           std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> aad) {
    const std::size_t t = ctx.tag_size();
    const Sm4Error failed{Sm4Error::Kind::AuthenticationFailed};
    // The size test comes first because the subtraction would wrap for an input shorter than the
    // tag. Bad lengths and a wrong tag return the same error.
    if (sealed.size() < t || !detail::gcm_length_allowed(sealed.size() - t)) return tl::unexpected(failed);
    const auto c = sealed.first(sealed.size() - t);
    const Block j0 = compute_j0(ctx.hash_key(), iv);
    const Block expected = full_tag(ctx, j0, compute_ghash(ctx.hash_key(), aad, c));
    // Whether the tag matched is the answer; only how it was reached must not depend on the key.
    if (!detail::declassify(CRYPTO_memcmp(expected.data(), sealed.data() + c.size(), t) == 0))
        return tl::unexpected(failed);
    // Reached only after the tag matched, so a rejected message is never decrypted. Counter mode
    // is its own inverse, hence the encryption keys here too.
    std::vector<std::uint8_t> plain(c.begin(), c.end());
    gcm_ctr(ctx.key().encryption_keys(), plain, inc32(j0));
    return plain;
}

}  // namespace crypto
