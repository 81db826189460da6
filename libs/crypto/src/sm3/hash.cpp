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

Sm3Digest Sm3Hasher::finalize() noexcept {
    const std::size_t p = m_pending_count;
    // The bit length is taken modulo 2^64, as the padding rule defines it.
    const std::uint64_t bits = (m_blocks * kSm3BlockSize + p) * 8;
    m_pending[p] = 0x80;
    if (p <= 55) {
        std::memset(m_pending.data() + p + 1, 0, 55 - p);
    } else {
        std::memset(m_pending.data() + p + 1, 0, 63 - p);
        sm3_compress(m_chain, m_pending.data(), 1);
        std::memset(m_pending.data(), 0, 56);
    }
    detail::store_be64(m_pending.data() + 56, bits);
    sm3_compress(m_chain, m_pending.data(), 1);

    Sm3Digest out;
    for (int i = 0; i < 8; ++i) detail::store_be32(out.data() + 4 * i, m_chain[i]);
    // The state of a keyed hash is derived from its key: leave nothing of it behind. The barrier keeps
    // the compiler from dropping the wipe of a hasher that is never read again.
    std::memset(m_pending.data(), 0, m_pending.size());
    m_chain = detail::kSm3Iv;
    m_pending_count = 0;
    m_blocks = 0;
    asm volatile("" : : "r"(this) : "memory");
    return out;
}

Sm3Digest sm3_digest(std::span<const std::uint8_t> data) noexcept {
    Sm3Hasher h;
    h.update(data);
    return h.finalize();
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
