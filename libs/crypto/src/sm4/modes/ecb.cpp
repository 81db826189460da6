/*
 * Runs ECB in either direction through one helper, the direction being just the schedule handed to
 * it. Short inputs are processed on the calling thread and longer ones are split into block
 * ranges, which works because no block depends on another.
 */
#include "crypto/sm4.hpp"
#include "sm4/modes/pooling.hpp"
#include "work_pool.hpp"

namespace crypto {
namespace {

using namespace sm4::detail;

tl::expected<void, Sm4Error> ecb(const sm4::RoundKeys& rk, std::span<std::uint8_t> out,
                                 std::span<const std::uint8_t> in) {
    if (in.size() % sm4::kBlockSize != 0 || out.size() < in.size())
        return tl::unexpected(Sm4Error{Sm4Error::Kind::BlockSizeMismatch});
    const std::size_t n = in.size() / sm4::kBlockSize;
    if (in.size() < kParallelThreshold) {
        sm4::crypt_blocks(rk, in.data(), out.data(), n);
        return {};
    }
    // The ranges count blocks, not bytes: 4096 bytes give n = 256, and a chunk beginning at block
    // 64 starts at byte 1024 of both buffers.
    detail::parallel_chunks(n, kMinChunkBlocks, [&](std::size_t begin, std::size_t end) {
        sm4::crypt_blocks(rk, in.data() + begin * sm4::kBlockSize, out.data() + begin * sm4::kBlockSize,
                          end - begin);
    });
    return {};
}

}  // namespace

tl::expected<void, Sm4Error> sm4_ecb_encrypt(const Sm4Key& key, std::span<std::uint8_t> out,
                                             std::span<const std::uint8_t> in) {
    return ecb(key.encryption_keys(), out, in);
}

tl::expected<void, Sm4Error> sm4_ecb_decrypt(const Sm4Key& key, std::span<std::uint8_t> out,
                                             std::span<const std::uint8_t> in) {
    return ecb(key.decryption_keys(), out, in);
}

}  // namespace crypto
