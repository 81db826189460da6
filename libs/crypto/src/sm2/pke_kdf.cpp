#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/sm2/kdf.hpp"
#include "work_pool.hpp"

namespace crypto {
namespace {

// Below this many bytes (four digests) waking the pool costs more than it saves.
constexpr std::size_t kParallelThreshold = 128;

// Block i (from 1) into its place; the last block contributes only what remains.
void write_block(const Sm3Hasher& state, std::uint32_t i, std::uint8_t* out, std::size_t klen) {
    Sm3Digest d = sm3_counter_digest(state, i);
    const std::size_t offset = std::size_t{i - 1} * kSm3DigestSize;
    std::memcpy(out + offset, d.data(), std::min(kSm3DigestSize, klen - offset));
    OPENSSL_cleanse(d.data(), d.size());
}

}  // namespace

std::vector<std::uint8_t> sm3_kdf(const Sm3Hasher& state, std::size_t klen) {
    std::vector<std::uint8_t> out(klen);
    const std::size_t blocks = (klen + kSm3DigestSize - 1) / kSm3DigestSize;
    if (klen < kParallelThreshold) {
        for (std::size_t i = 1; i <= blocks; ++i) write_block(state, static_cast<std::uint32_t>(i), out.data(), klen);
        return out;
    }
    // One digest per counter; each writes only its own slot.
    detail::parallel_chunks(blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            write_block(state, static_cast<std::uint32_t>(i + 1), out.data(), klen);
    });
    return out;
}

}  // namespace crypto
