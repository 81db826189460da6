#pragma once
// SM4-GCM: authenticated encryption with a tag of 12 to 16 bytes (16 by default). A context is
// immutable once built and may seal and open from several threads at once.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/errors.hpp"
#include "crypto/ghash.hpp"
#include "crypto/sm4.hpp"

namespace crypto {

class Sm4Gcm {
public:
    const Sm4Key& key() const { return m_key; }
    const ghash::Key& hash_key() const { return m_hash; }
    std::size_t tag_size() const { return m_tag_size; }

private:
    Sm4Gcm(const Sm4Key& key, const ghash::Key& hash) : m_key(key), m_hash(hash) {}
    friend Sm4Gcm gcm_new(const Sm4Key& key);
    friend tl::expected<Sm4Gcm, Sm4Error> gcm_with_tag_size(Sm4Gcm ctx, std::size_t tag_size);

    Sm4Key m_key;
    ghash::Key m_hash;
    std::size_t m_tag_size = 16;
};

// A context over a copy of key, with H = E_K(0^128) and a 16-byte tag.
Sm4Gcm gcm_new(const Sm4Key& key);
// The same context with another tag length; Sm4Error::InvalidTagSize unless 12 <= tag_size <= 16.
tl::expected<Sm4Gcm, Sm4Error> gcm_with_tag_size(Sm4Gcm ctx, std::size_t tag_size);

// Ciphertext followed by the tag. The IV, the plaintext and the additional data may have any length;
// a plaintext of more than 2^32 - 2 blocks, whose counter would come round to a keystream block
// already used, is refused with Sm4Error::BlockSizeMismatch.
tl::expected<std::vector<std::uint8_t>, Sm4Error> gcm_seal(const Sm4Gcm& ctx, std::span<const std::uint8_t> iv,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad);
// The plaintext of ciphertext-and-tag; Sm4Error::AuthenticationFailed for a short input or a tag that
// does not match (the two are not told apart), and nothing is decrypted then.
tl::expected<std::vector<std::uint8_t>, Sm4Error> gcm_open(const Sm4Gcm& ctx, std::span<const std::uint8_t> iv,
                                                           std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> aad);

// GCTR in place: data ^= E(cb) ‖ E(inc32(cb)) ‖ …, inc32 counting the last four bytes modulo 2^32; a
// final partial block takes the first bytes of its keystream block. The counter mode of gcm_seal.
void gcm_ctr(const sm4::RoundKeys& encryption_keys, std::span<std::uint8_t> data, const ghash::Block& counter);

namespace detail {
// Whether a message of len bytes keeps every counter block distinct from the others and from J0.
bool gcm_length_allowed(std::uint64_t len);
}  // namespace detail

}  // namespace crypto
