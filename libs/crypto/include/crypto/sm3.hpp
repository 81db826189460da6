#pragma once
// SM3 hash: a 256-bit digest of any byte string, computed incrementally.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kSm3DigestSize = 32;
inline constexpr std::size_t kSm3BlockSize = 64;

using Sm3Digest = std::array<std::uint8_t, kSm3DigestSize>;

// The running state of one digest. A plain value of fixed size that owns nothing: a copy continues
// independently from the same point, which is how callers fork a shared prefix.
class Sm3Hasher {
public:
    Sm3Hasher() noexcept;

    // Absorbs any number of bytes, zero included. Whole blocks are compressed straight from `data`.
    void update(std::span<const std::uint8_t> data) noexcept;
    void update(std::string_view data) noexcept {
        update(std::span{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }

    // Returns the digest of everything absorbed. The state is spent: it is wiped and starts over as a
    // fresh hasher, so a caller that wants to go on from this point keeps a copy first.
    Sm3Digest finalize() noexcept;

    // Bytes absorbed so far.
    std::uint64_t length() const noexcept { return m_blocks * kSm3BlockSize + m_pending_count; }

private:
    std::array<std::uint32_t, 8> m_chain;
    std::array<std::uint8_t, kSm3BlockSize> m_pending;
    std::uint64_t m_pending_count;
    std::uint64_t m_blocks;
};

// One-shot digest of `data`; equal to any split of `data` over several updates.
Sm3Digest sm3_digest(std::span<const std::uint8_t> data) noexcept;
Sm3Digest sm3_digest(std::string_view data) noexcept;

// Digest of the prefix absorbed by `prefix` followed by `counter` as 4 bytes big-endian. `prefix` is
// only read, so many threads may share one prefix state.
Sm3Digest sm3_counter_digest(const Sm3Hasher& prefix, std::uint32_t counter) noexcept;

}  // namespace crypto
