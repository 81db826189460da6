/*
 * Derives key bytes from a shared value with SM3 and XORs two byte strings of equal length; the
 * two functions are independent of each other.
 */
#include "client_crypto/sm2/sm2_util.hpp"

#include "crypto/sm2/kdf.hpp"
#include "crypto/sm3.hpp"

namespace talv::crypto {

std::vector<std::uint8_t> sm2_kdf(std::span<const std::uint8_t> z, std::size_t klen) {
    constexpr std::uint64_t kMaxBlocks = 0xFFFFFFFFull;
    ::crypto::Sm3Hasher state;
    state.update(z);
    // Counting in 64 bits keeps kMaxBlocks * 32 from overflowing. A klen of 137438953440 becomes
    // 137438953439, which still takes 2^32 − 1 blocks.
    std::uint64_t wanted = klen == 0 ? 32 : klen;
    if (wanted / 32 >= kMaxBlocks) wanted = kMaxBlocks * 32 - 1;  // the engine's limit, one byte short of the cap
    return ::crypto::sm3_kdf(state, static_cast<std::size_t>(wanted));
}

std::optional<std::vector<std::uint8_t>> xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::nullopt;
    std::vector<std::uint8_t> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return out;
}

}  // namespace talv::crypto
