#include "crypto/sm4/xts.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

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

// n whole blocks, block j with tweak·x^j; tweak ends advanced by n multiplications.
void run_blocks(const Sm4Xts& ctx, Direction dir, Block& tweak, const std::uint8_t* in, std::uint8_t* out,
                std::size_t n) {
    alignas(64) std::uint8_t buf[kBatchBlocks * kBlock];
    alignas(64) std::uint8_t tweaks[kBatchBlocks * kBlock];
    const auto& rk = keys_for(ctx, dir);
    for (std::size_t done = 0; done < n;) {
        const std::size_t batch = std::min(kBatchBlocks, n - done);
        for (std::size_t i = 0; i < batch; ++i) {
            std::memcpy(tweaks + i * kBlock, tweak.data(), kBlock);
            xts_multiply_tweak(tweak, ctx.rule());
        }
        const std::uint8_t* src = in + done * kBlock;
        for (std::size_t i = 0; i < batch * kBlock; ++i) buf[i] = src[i] ^ tweaks[i];
        sm4::crypt_blocks(rk, buf, buf, batch);
        std::uint8_t* dst = out + done * kBlock;
        for (std::size_t i = 0; i < batch * kBlock; ++i) dst[i] = buf[i] ^ tweaks[i];
        done += batch;
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

// One block with a given tweak, the tweak left as it was.
void one_block(const Sm4Xts& ctx, Direction dir, const Block& tweak, const std::uint8_t* in, std::uint8_t* out) {
    Block t = tweak;
    run_blocks(ctx, dir, t, in, out, 1);
}

tl::expected<void, Sm4Error> xts(const Sm4Xts& ctx, Direction dir, std::span<std::uint8_t> out,
                                 std::span<const std::uint8_t> in) {
    if (in.size() < kBlock || out.size() < in.size())
        return tl::unexpected(Sm4Error{Sm4Error::Kind::BlockSizeMismatch});
    const std::size_t m = in.size() / kBlock;
    const std::size_t r = in.size() % kBlock;

    if (r == 0 && in.size() >= kParallelThreshold) {
        detail::parallel_chunks(m, kMinChunkBlocks, [&](std::size_t begin, std::size_t end) {
            // The chunk's first tweak by repeated multiplication; chunks are about one per thread.
            Block tweak = ctx.initial_tweak();
            for (std::size_t i = 0; i < begin; ++i) xts_multiply_tweak(tweak, ctx.rule());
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
    run_blocks(ctx, dir, tweak, in.data(), out.data(), m - 1);
    const Block t_last = tweak;  // T(m-1)
    Block t_next = tweak;        // T(m)
    xts_multiply_tweak(t_next, ctx.rule());
    const Block& first = dir == Direction::Encrypt ? t_last : t_next;
    const Block& second = dir == Direction::Encrypt ? t_next : t_last;

    std::uint8_t stolen[kBlock];
    one_block(ctx, dir, first, in.data() + (m - 1) * kBlock, stolen);
    std::uint8_t joined[kBlock];
    std::memcpy(joined, tail_in, r);
    std::memcpy(joined + r, stolen + r, kBlock - r);
    one_block(ctx, dir, second, joined, out.data() + (m - 1) * kBlock);
    std::memcpy(out.data() + m * kBlock, stolen, r);
    OPENSSL_cleanse(stolen, sizeof stolen);
    OPENSSL_cleanse(joined, sizeof joined);
    OPENSSL_cleanse(tail_in, sizeof tail_in);
    return {};
}

}  // namespace

void xts_multiply_tweak(Block& t, XtsTweakRule rule) {
    if (rule == XtsTweakRule::Ieee1619) {
        const bool carry = (t[15] & 0x80) != 0;
        for (std::size_t i = 15; i > 0; --i) t[i] = static_cast<std::uint8_t>((t[i] << 1) | (t[i - 1] >> 7));
        t[0] = static_cast<std::uint8_t>((t[0] << 1) ^ (carry ? 0x87 : 0));
    } else {
        const bool carry = (t[15] & 0x01) != 0;
        for (std::size_t i = 15; i > 0; --i) t[i] = static_cast<std::uint8_t>((t[i] >> 1) | (t[i - 1] << 7));
        t[0] = static_cast<std::uint8_t>((t[0] >> 1) ^ (carry ? 0xE1 : 0));
    }
}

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
