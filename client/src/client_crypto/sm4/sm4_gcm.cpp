/*
 * Bridges the engine's GHASH, counter mode and SM4-GCM to this namespace's block type and error
 * kinds. The two GHASH functions accept whole blocks only, and sm4_gctr applies the counter mode
 * by itself without any tag. The detail functions run the complete mode: they build the engine's
 * key from round keys that are already expanded and translate its refusals into Sm4ErrorKind.
 */
#include "client_crypto/sm4/sm4_gcm.hpp"

#include <algorithm>

#include "crypto/ghash.hpp"
#include "crypto/sm4/gcm.hpp"

namespace talv::crypto {

namespace ghash = ::crypto::ghash;

namespace {

constexpr std::size_t kTagSize = 16;

::crypto::Sm4Gcm gcm_of(const Sm4RoundKeys& keys) { return ::crypto::gcm_new(::crypto::Sm4Key::from_round_keys(keys.keys())); }

}  // namespace

tl::expected<std::vector<Sm4Block>, Sm4ErrorKind> ghash_blocks(std::span<const std::uint8_t> data) {
    if (data.size() % 16 != 0) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    std::vector<Sm4Block> out(data.size() / 16);
    // 48 bytes give three blocks in input order; empty input gives an empty vector, not an error.
    for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(data.begin() + 16 * i, 16, out[i].begin());
    return out;
}

// Nothing is padded and no length block is added, so a caller computing a GCM tag must supply both
// in data. Empty data gives the zero block.
tl::expected<Sm4Block, Sm4ErrorKind> sm4_ghash(std::span<const std::uint8_t, 16> h, std::span<const std::uint8_t> data) {
    if (data.size() % 16 != 0) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    ghash::Key hk(h.data());
    Sm4Block y{};
    if (!data.empty()) ghash::multiply_blocks(hk, y, data.data(), data.size() / 16);
    return y;
}

std::vector<std::uint8_t> sm4_gctr(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t, 16> initial_counter) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    // The engine works in place, so the data and the counter are copied first and the caller's
    // buffers stay as they were.
    Sm4Block counter;
    std::copy(initial_counter.begin(), initial_counter.end(), counter.begin());
    ::crypto::gcm_ctr(keys.keys(), out, counter);
    return out;
}

namespace detail {

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> gcm_encrypt(const Sm4RoundKeys& keys,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> iv) {
    auto sealed = ::crypto::gcm_seal(gcm_of(keys), iv, plaintext, aad);
    // The only refusal: a message so long that its 32-bit counter would come round to a used block.
    if (!sealed) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    return std::move(*sealed);
}

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> gcm_decrypt(const Sm4RoundKeys& keys,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> sealed,
                                                                  std::span<const std::uint8_t> iv) {
    // Told apart from a wrong tag by length alone. Exactly 16 bytes pass, being the tag of an
    // empty message.
    if (sealed.size() < kTagSize) return tl::unexpected(Sm4ErrorKind::InvalidInputLength);
    // Nothing is decrypted unless the tag matches.
    auto plain = ::crypto::gcm_open(gcm_of(keys), iv, sealed, aad);
    // Whatever makes the engine refuse from here on is reported as InvalidTag.
    if (!plain) return tl::unexpected(Sm4ErrorKind::InvalidTag);
    return std::move(*plain);
}

}  // namespace detail

}  // namespace talv::crypto
