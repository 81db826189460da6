/*
 * Computes HMAC over SM3 and derives keys from passwords by iterating it in the PBKDF2
 * construction. A key is brought to one 64-byte block and, XORed with two pad bytes, gives an
 * inner and an outer starting state. The MAC object streams its message through the inner state
 * and feeds that digest to the outer one. The derivation uses this object for the first iteration
 * of an output block, then calls the compression function directly on a single pre-padded block.
 * Both routes must agree on key block, pads and byte order.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "crypto/random.hpp"
#include "crypto/sm3_kdf.hpp"
#include "sm3/compress.hpp"

namespace crypto {
namespace {

using Block = std::array<std::uint8_t, kSm3BlockSize>;

// The returned copy is key material, so the callers wipe it once it is absorbed.
Block xor_pad(const Block& key_block, std::uint8_t pad) noexcept {
    Block padded;
    for (std::size_t i = 0; i < padded.size(); ++i) padded[i] = key_block[i] ^ pad;
    return padded;
}

// A fresh hasher that has absorbed the key block XOR `pad`.
Sm3Hasher keyed_hasher(const Block& key_block, std::uint8_t pad) noexcept {
    Block padded = xor_pad(key_block, pad);
    Sm3Hasher h;
    // A full block with nothing pending is compressed at once, so the hasher keeps a chain derived
    // from the key and no key bytes in its buffer.
    h.update(padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    return h;
}

// The chaining value of that hasher: the starting point of every MAC under one key.
std::array<std::uint32_t, 8> keyed_chain(const Block& key_block, std::uint8_t pad) noexcept {
    Block padded = xor_pad(key_block, pad);
    auto chain = detail::kSm3Iv;
    // No block count is kept here, so whoever continues from this chain must count these 64 bytes
    // in the final padding.
    detail::sm3_compress(chain, padded.data(), 1);
    OPENSSL_cleanse(padded.data(), padded.size());
    return chain;
}

Block make_key_block(std::span<const std::uint8_t> key) noexcept {
    Block block{};
    // A 65-byte key becomes its 32-byte digest followed by 32 zeros; a 64-byte key is used
    // unchanged, and a shorter or empty one is zero-filled.
    if (key.size() > kSm3BlockSize) {
        auto digest = sm3_digest(key);
        std::memcpy(block.data(), digest.data(), digest.size());
        OPENSSL_cleanse(digest.data(), digest.size());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    return block;
}

// Both the inner and the outer message of an iteration are one key block followed by a 32-byte value,
// so each hashes as exactly one padded block: the value, 0x80, zeros and the bit length 768.
void init_value_block(Block& block) noexcept {
    block.fill(0);
    block[kSm3DigestSize] = 0x80;
    // The value fills bytes 0 to 31 and the length bytes 56 to 63: (64 + 32) * 8 = 768. Later
    // steps overwrite just the value, so this padding is written once.
    detail::store_be64(block.data() + 56, (kSm3BlockSize + kSm3DigestSize) * 8);
}

void store_chain(std::uint8_t* out, const std::array<std::uint32_t, 8>& chain) noexcept {
    for (int i = 0; i < 8; ++i) detail::store_be32(out + 4 * i, chain[i]);
}

}  // namespace

HmacSm3::HmacSm3(std::span<const std::uint8_t> key) noexcept {
    Block key_block = make_key_block(key);
    m_inner = keyed_hasher(key_block, 0x36);
    m_outer = keyed_hasher(key_block, 0x5c);
    OPENSSL_cleanse(key_block.data(), key_block.size());
}

// Copies carry the keyed states too, so every instance wipes itself when it goes out of scope.
HmacSm3::~HmacSm3() { OPENSSL_cleanse(static_cast<void*>(this), sizeof(*this)); }

Sm3Digest HmacSm3::finalize() noexcept {
    // Finalizing resets a hasher to the unkeyed starting value, so an object yields one MAC. Copy
    // it beforehand to compute more under the same key.
    auto inner = m_inner.finalize();
    m_outer.update(inner);
    OPENSSL_cleanse(inner.data(), inner.size());
    return m_outer.finalize();
}

Sm3Digest hmac_sm3(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept {
    HmacSm3 mac(key);
    mac.update(data);
    return mac.finalize();
}

tl::expected<std::vector<std::uint8_t>, CryptoError> pbkdf2_hmac_sm3(std::span<const std::uint8_t> password,
                                                                     std::span<const std::uint8_t> salt,
                                                                     std::uint64_t iterations,
                                                                     std::uint64_t length) {
    if (iterations < kPbkdf2MinIterations || iterations > kPbkdf2MaxIterations)
        return tl::unexpected(
            CryptoError::invalid_iteration_count(iterations, kPbkdf2MinIterations, kPbkdf2MaxIterations));
    if (salt.size() > kPbkdf2MaxSaltLength)
        return tl::unexpected(CryptoError::invalid_salt_length(salt.size(), kPbkdf2MaxSaltLength));
    // The parameters above are checked first, so a bad iteration count or salt is an error even
    // when no output is asked for.
    if (length == 0) return std::vector<std::uint8_t>{};
    // The block index is stored in 32 bits below, so this limit must keep the number of 32-byte
    // blocks within that range.
    if (length > kPbkdf2MaxOutputLength) return tl::unexpected(CryptoError::invalid_key_length(length));

    std::vector<std::uint8_t> out;
    // A length beyond what a vector can hold throws length_error and exhausted memory throws
    // bad_alloc; both become error values.
    try {
        out.resize(length);
    } catch (const std::bad_alloc&) {
        return tl::unexpected(CryptoError::computation("cannot allocate the derived key"));
    } catch (const std::length_error&) {
        return tl::unexpected(CryptoError::computation("cannot allocate the derived key"));
    }

    Block key_block = make_key_block(password);
    // Copying this state for each output block saves absorbing the password again.
    const HmacSm3 first_mac(password);
    auto inner_chain = keyed_chain(key_block, 0x36);
    auto outer_chain = keyed_chain(key_block, 0x5c);
    OPENSSL_cleanse(key_block.data(), key_block.size());

    Block value;
    init_value_block(value);
    std::array<std::uint8_t, kSm3DigestSize> t;
    std::array<std::uint32_t, 8> chain{};
    // Rounds up without an addition that could overflow: 40 bytes give 1 + 1 = 2 blocks.
    const std::uint64_t blocks = length / kSm3DigestSize + (length % kSm3DigestSize != 0);
    for (std::uint64_t i = 1; i <= blocks; ++i) {
        std::uint8_t index[4];
        detail::store_be32(index, static_cast<std::uint32_t>(i));
        // U_1 is the MAC of the salt followed by the block index, big-endian and counted from 1.
        HmacSm3 mac = first_mac;
        mac.update(salt);
        mac.update(std::span<const std::uint8_t>{index, 4});
        auto u1 = mac.finalize();
        std::memcpy(t.data(), u1.data(), u1.size());
        std::memcpy(value.data(), u1.data(), u1.size());
        OPENSSL_cleanse(u1.data(), u1.size());
        // U_j = HMAC(password, U_{j-1}): one compression from each keyed chain, in place in `value`.
        for (std::uint64_t j = 2; j <= iterations; ++j) {
            chain = inner_chain;
            detail::sm3_compress(chain, value.data(), 1);
            // The inner digest replaces the value while the padding stays, so the same block is at
            // once the outer message. An iteration thus costs two compressions.
            store_chain(value.data(), chain);
            chain = outer_chain;
            detail::sm3_compress(chain, value.data(), 1);
            store_chain(value.data(), chain);
            for (std::size_t k = 0; k < kSm3DigestSize; ++k) t[k] ^= value[k];
        }
        const std::uint64_t offset = (i - 1) * kSm3DigestSize;
        // The last block may be cut short: for 40 bytes, block 2 has offset 32 and contributes
        // min(32, 8) = 8 bytes.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kSm3DigestSize, length - offset));
        std::memcpy(out.data() + offset, t.data(), take);
    }
    // The keyed chains stand in for the password: wipe them with the intermediate values.
    OPENSSL_cleanse(inner_chain.data(), sizeof inner_chain);
    OPENSSL_cleanse(outer_chain.data(), sizeof outer_chain);
    OPENSSL_cleanse(chain.data(), sizeof chain);
    OPENSSL_cleanse(value.data(), value.size());
    OPENSSL_cleanse(t.data(), t.size());
    return out;
}

tl::expected<SaltedKey, CryptoError> derive_key_with_random_salt(std::span<const std::uint8_t> password) {
    std::vector<std::uint8_t> salt(kRandomSaltLength);
    // Without random bytes no key is derived, so a zero-filled salt is never used.
    if (!os_random()(salt))
        return tl::unexpected(CryptoError::computation("random number generation failed"));
    auto key = pbkdf2_hmac_sm3(password, salt, kRandomSaltIterations, kRandomSaltKeyLength);
    if (!key) return tl::unexpected(key.error());
    // The salt goes back with the key because the same key cannot be derived again without it.
    return SaltedKey{std::move(*key), std::move(salt)};
}

}  // namespace crypto
