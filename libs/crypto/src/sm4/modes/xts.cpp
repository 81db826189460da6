/*
 * Encrypts and decrypts with SM4 in XTS under either of two tweak rules. A context holds the
 * encrypted initial tweak; each call starts from it and multiplies by x for every block, building
 * tweaks in batches that whiten the blocks before and after the cipher. Long inputs of whole
 * blocks are split over the pool, and inputs with a partial last block run serially and end in
 * ciphertext stealing.
 */
#include "crypto/sm4/xts.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "sm4/block_internal.hpp"
#include "sm4/modes/pooling.hpp"
#include "work_pool.hpp"

namespace crypto {
namespace {

using namespace sm4::detail;
using Block = Sm4Xts::Block;

enum class Direction { Encrypt, Decrypt };

const sm4::RoundKeys& keys_for(const Sm4Xts& ctx, Direction dir) {
    return dir == Direction::Encrypt ? ctx.key().encryption_keys() : ctx.key().decryption_keys();
}

// The tweak as one 128-bit number in the form its rule shifts: IEEE 1619 reads the 16 bytes
// little-endian (byte 0 lowest), GB/T 17964 big-endian (byte 0 highest).
struct TweakValue {
    // For IEEE 1619 bit 0 of low is the coefficient of x^0. For GB/T 17964 that is the top bit of
    // high, and bit 0 of low is x^127, so multiplying by x shifts right.
    std::uint64_t low, high;
};

// 64-bit words in a given byte order, through memcpy so that they compile to plain moves.
std::uint64_t load64(const std::uint8_t* p, std::endian order) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return order == std::endian::native ? v : __builtin_bswap64(v);
}
void store64(std::uint8_t* p, std::uint64_t v, std::endian order) {
    if (order != std::endian::native) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

TweakValue load_tweak(const std::uint8_t* t, XtsTweakRule rule) {
    if (rule == XtsTweakRule::Ieee1619) return {load64(t, std::endian::little), load64(t + 8, std::endian::little)};
    return {load64(t + 8, std::endian::big), load64(t, std::endian::big)};
}

void store_tweak(const TweakValue& v, XtsTweakRule rule, std::uint8_t* t) {
    if (rule == XtsTweakRule::Ieee1619) {
        store64(t, v.low, std::endian::little);
        store64(t + 8, v.high, std::endian::little);
    } else {
        store64(t, v.high, std::endian::big);
        store64(t + 8, v.low, std::endian::big);
    }
}

// T·x: a shift by one bit with the reduction folded in by a mask, the same steps whatever the carry.
void times_x(TweakValue& v, XtsTweakRule rule) {
    if (rule == XtsTweakRule::Ieee1619) {
        // Subtracting the bit from 0 gives all ones or all zeros, a mask that needs no branch.
        // With only the top bit of high set, the result is high = 0 and low = 0x87.
        const std::uint64_t carry = 0 - (v.high >> 63);
        // high must take the top bit of low before low is shifted.
        v.high = (v.high << 1) | (v.low >> 63);
        v.low = (v.low << 1) ^ (carry & 0x87);
    } else {
        // The mirror image of the other rule: low = 1 with high = 0 becomes low = 0 and high =
        // 0xE1 in its top byte. Here low is shifted first, as it needs the old bottom bit of high.
        const std::uint64_t carry = 0 - (v.low & 1);
        v.low = (v.low >> 1) | (v.high << 63);
        v.high = (v.high >> 1) ^ (carry & (std::uint64_t{0xE1} << 56));
    }
}

// n whole blocks, block j with tweak·x^j; tweak ends advanced by n multiplications.
void run_blocks(const Sm4Xts& ctx, Direction dir, Block& tweak, const std::uint8_t* in, std::uint8_t* out,
                std::size_t n) {
    alignas(64) std::uint8_t tweaks[kBatchBlocks * kBlock];
    const auto& rk = keys_for(ctx, dir);
    TweakValue t = load_tweak(tweak.data(), ctx.rule());
    for (std::size_t done = 0; done < n;) {
        const std::size_t batch = std::min(kBatchBlocks, n - done);
        for (std::size_t i = 0; i < batch; ++i) {
            store_tweak(t, ctx.rule(), tweaks + i * kBlock);
            times_x(t, ctx.rule());
        }
        sm4::detail::crypt_blocks_whitened(rk, in + done * kBlock, tweaks, out + done * kBlock, batch);
        done += batch;
    }
    // Handing the advanced tweak back lets a caller go on from block n; ciphertext stealing relies
    // on this to get T(m-1).
    store_tweak(t, ctx.rule(), tweak.data());
    OPENSSL_cleanse(tweaks, sizeof tweaks);
    OPENSSL_cleanse(&t, sizeof t);
}

// One block with a given tweak, the tweak left as it was.
void one_block(const Sm4Xts& ctx, Direction dir, const Block& tweak, const std::uint8_t* in, std::uint8_t* out) {
    // run_blocks advances the tweak it is given, so it gets a copy.
    Block t = tweak;
    run_blocks(ctx, dir, t, in, out, 1);
}

tl::expected<void, Sm4Error> xts(const Sm4Xts& ctx, Direction dir, std::span<std::uint8_t> out,
                                 std::span<const std::uint8_t> in) {
    // Stealing needs one whole block to borrow from, so 15 bytes are refused while 16 or 17 are
    // accepted.
    if (in.size() < kBlock || out.size() < in.size())
        return tl::unexpected(Sm4Error{Sm4Error::Kind::BlockSizeMismatch});
    const std::size_t m = in.size() / kBlock;
    const std::size_t r = in.size() % kBlock;

    // An input with a partial block stays serial whatever its length, because its last two pieces
    // depend on each other.
    if (r == 0 && in.size() >= kParallelThreshold) {
        detail::parallel_chunks(m, kMinChunkBlocks, [&](std::size_t begin, std::size_t end) {
            // The chunk's first tweak by repeated multiplication; chunks are about one per thread.
            Block tweak = ctx.initial_tweak();
            TweakValue t = load_tweak(tweak.data(), ctx.rule());
            // A chunk starting at block 64 multiplies 64 times to reach T(64), so chunks share no
            // running tweak.
            for (std::size_t i = 0; i < begin; ++i) times_x(t, ctx.rule());
            store_tweak(t, ctx.rule(), tweak.data());
            run_blocks(ctx, dir, tweak, in.data() + begin * kBlock, out.data() + begin * kBlock, end - begin);
        });
        return {};
    }

    Block tweak = ctx.initial_tweak();
    if (r == 0) {
        run_blocks(ctx, dir, tweak, in.data(), out.data(), m);
        return {};
    }

    // Ciphertext stealing over the last whole block and the r tail bytes.
    std::uint8_t tail_in[kBlock];
    std::memcpy(tail_in, in.data() + m * kBlock, r);
    // Stops one whole block early, leaving tweak at T(m-1). For 20 bytes m is 1, so no block is
    // processed here.
    run_blocks(ctx, dir, tweak, in.data(), out.data(), m - 1);
    const Block t_last = tweak;  // T(m-1)
    Block t_next = tweak;        // T(m)
    xts_multiply_tweak(t_next, ctx.rule());
    // Encryption uses T(m-1) and then T(m). The block it leaves in the last full position was made
    // with T(m), so decryption has to undo that one first.
    const Block& first = dir == Direction::Encrypt ? t_last : t_next;
    const Block& second = dir == Direction::Encrypt ? t_next : t_last;

    std::uint8_t stolen[kBlock];
    one_block(ctx, dir, first, in.data() + (m - 1) * kBlock, stolen);
    std::uint8_t joined[kBlock];
    std::memcpy(joined, tail_in, r);
    // Fills the short tail up to a full block with the end of stolen: with r = 4, four tail bytes
    // are followed by bytes 4 to 15 of stolen.
    std::memcpy(joined + r, stolen + r, kBlock - r);
    one_block(ctx, dir, second, joined, out.data() + (m - 1) * kBlock);
    // The first r bytes of stolen become the short final piece; the rest travel inside the joined
    // block, which keeps the output as long as the input.
    std::memcpy(out.data() + m * kBlock, stolen, r);
    OPENSSL_cleanse(stolen, sizeof stolen);
    OPENSSL_cleanse(joined, sizeof joined);
    OPENSSL_cleanse(tail_in, sizeof tail_in);
    return {};
}

}  // namespace

void xts_multiply_tweak(Block& t, XtsTweakRule rule) {
    TweakValue v = load_tweak(t.data(), rule);
    times_x(v, rule);
    store_tweak(v, rule, t.data());
}

// The tweak is encrypted whichever direction the context is later used for. Calls do not advance
// the stored T(0), so each one on the same context starts at the same tweak, and data with another
// tweak needs another context.
tl::expected<Sm4Xts, Sm4Error> xts_new(const Sm4Key& key, std::span<const std::uint8_t> tweak, XtsTweakRule rule) {
    if (tweak.size() != kBlock) return tl::unexpected(Sm4Error{Sm4Error::Kind::InvalidIvLength});
    Block t0{};
    sm4_encrypt_block(key, t0.data(), tweak.data());
    return Sm4Xts(key, t0, rule);
}

tl::expected<void, Sm4Error> xts_encrypt(const Sm4Xts& ctx, std::span<std::uint8_t> out,
                                         std::span<const std::uint8_t> in) {
    return xts(ctx, Direction::Encrypt, out, in);
}

tl::expected<void, Sm4Error> xts_decrypt(const Sm4Xts& ctx, std::span<std::uint8_t> out,
                                         std::span<const std::uint8_t> in) {
    return xts(ctx, Direction::Decrypt, out, in);
}

}  // namespace crypto
