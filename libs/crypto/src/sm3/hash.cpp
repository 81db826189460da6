#include <cstring>

#include "crypto/sm3.hpp"
#include "sm3/compress.hpp"

namespace crypto {

using detail::sm3_compress;

Sm3Hasher::Sm3Hasher() noexcept : m_chain(detail::kSm3Iv), m_pending{}, m_pending_count(0), m_blocks(0) {}

void Sm3Hasher::update(std::span<const std::uint8_t> data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    if (n == 0) return;
    if (m_pending_count != 0) {
        const std::size_t room = kSm3BlockSize - m_pending_count;
        if (n < room) {
            std::memcpy(m_pending.data() + m_pending_count, p, n);
            m_pending_count += n;
            return;
        }
        std::memcpy(m_pending.data() + m_pending_count, p, room);
        sm3_compress(m_chain, m_pending.data(), 1);
        ++m_blocks;
        p += room;
        n -= room;
    }
    const std::size_t whole = n / kSm3BlockSize;
    if (whole != 0) {
        sm3_compress(m_chain, p, whole);
        m_blocks += whole;
        p += whole * kSm3BlockSize;
        n -= whole * kSm3BlockSize;
    }
    if (n != 0) std::memcpy(m_pending.data(), p, n);
    m_pending_count = n;
}

namespace {

// A message's padded tail: its last `rest` bytes (fewer than 64), 0x80, zeros and the bit length,
// in one block when rest ≤ 55 and in two otherwise. Returns the number of blocks.
std::size_t pad_tail(std::uint8_t (&tail)[2 * kSm3BlockSize], const std::uint8_t* rest_bytes, std::size_t rest,
                     std::uint64_t bits) noexcept {
    const std::size_t blocks = rest <= 55 ? 1 : 2;
    std::memset(tail, 0, blocks * kSm3BlockSize);
    if (rest != 0) std::memcpy(tail, rest_bytes, rest);
    tail[rest] = 0x80;
    detail::store_be64(tail + blocks * kSm3BlockSize - 8, bits);
    return blocks;
}

Sm3Digest digest_of(const std::array<std::uint32_t, 8>& chain) noexcept {
    Sm3Digest out;
    for (int i = 0; i < 8; ++i) detail::store_be32(out.data() + 4 * i, chain[i]);
    return out;
}

}  // namespace

Sm3Digest Sm3Hasher::finalize() noexcept {
    // The bit length is taken modulo 2^64, as the padding rule defines it.
    const std::uint64_t bits = (m_blocks * kSm3BlockSize + m_pending_count) * 8;
    std::uint8_t tail[2 * kSm3BlockSize];
    sm3_compress(m_chain, tail, pad_tail(tail, m_pending.data(), m_pending_count, bits));
    const Sm3Digest out = digest_of(m_chain);
    // The state of a keyed hash is derived from its key: leave nothing of it behind. The barrier keeps
    // the compiler from dropping the wipe of a hasher that is never read again.
    std::memset(tail, 0, m_pending_count);
    std::memset(m_pending.data(), 0, m_pending.size());
    m_chain = detail::kSm3Iv;
    m_pending_count = 0;
    m_blocks = 0;
    asm volatile("" : : "r"(this), "r"(tail) : "memory");
    return out;
}

Sm3Digest sm3_digest(std::span<const std::uint8_t> data) noexcept {
    // The whole blocks and the padded tail in one pass of the compression function.
    const std::size_t whole = data.size() / kSm3BlockSize;
    const std::size_t rest = data.size() % kSm3BlockSize;
    std::uint8_t tail[2 * kSm3BlockSize];
    const std::size_t tail_blocks = pad_tail(tail, data.data() + whole * kSm3BlockSize, rest, std::uint64_t{data.size()} * 8);
    auto chain = detail::kSm3Iv;
    detail::sm3_compress_joined(chain, data.data(), whole, tail, tail_blocks);
    // Only the copied message bytes need wiping; the rest of the tail is padding.
    if (rest != 0) {
        std::memset(tail, 0, rest);
        asm volatile("" : : "r"(tail) : "memory");
    }
    return digest_of(chain);
}

Sm3Digest sm3_digest(std::string_view data) noexcept {
    return sm3_digest(std::span{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

Sm3Digest sm3_counter_digest(const Sm3Hasher& prefix, std::uint32_t counter) noexcept {
    std::uint8_t be[4];
    detail::store_be32(be, counter);
    Sm3Hasher h = prefix;
    h.update(std::span<const std::uint8_t>{be, 4});
    return h.finalize();
}

}  // namespace crypto
