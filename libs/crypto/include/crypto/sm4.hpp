#pragma once
// SM4 for the sidecar: the expanded key, single blocks and ECB over whole blocks. Inputs from 4096
// bytes on are spread over the work pool of the calling thread.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/errors.hpp"
#include "crypto/sm4/core.hpp"

namespace crypto {

// An expanded SM4 key: encryption round keys and the same keys reversed for decryption.
// The 16 key bytes are not kept; the round keys are wiped when the value goes.
class Sm4Key {
public:
    // Sm4Error::InvalidKeyLength (carrying the length) unless the key is exactly 16 bytes.
    static tl::expected<Sm4Key, Sm4Error> create(std::span<const std::uint8_t> key);
    // The key whose schedule gave these encryption round keys.
    static Sm4Key from_round_keys(const sm4::RoundKeys& encryption_keys);

    const sm4::RoundKeys& encryption_keys() const { return m_encrypt; }
    const sm4::RoundKeys& decryption_keys() const { return m_decrypt; }

    Sm4Key(const Sm4Key&) = default;
    Sm4Key& operator=(const Sm4Key&) = default;
    ~Sm4Key();

private:
    Sm4Key() = default;
    sm4::RoundKeys m_encrypt{};
    sm4::RoundKeys m_decrypt{};
};

// The first 16 bytes of in, encrypted (decrypted) into the first 16 bytes of out; both must hold 16 bytes.
void sm4_encrypt_block(const Sm4Key& key, std::uint8_t* out, const std::uint8_t* in);
void sm4_decrypt_block(const Sm4Key& key, std::uint8_t* out, const std::uint8_t* in);

// Every 16-byte block of in into the same place of out; out bytes past in.size() are untouched.
// Sm4Error::BlockSizeMismatch (nothing written) when in is not whole blocks or out is shorter than in.
tl::expected<void, Sm4Error> sm4_ecb_encrypt(const Sm4Key& key, std::span<std::uint8_t> out,
                                             std::span<const std::uint8_t> in);
tl::expected<void, Sm4Error> sm4_ecb_decrypt(const Sm4Key& key, std::span<std::uint8_t> out,
                                             std::span<const std::uint8_t> in);

}  // namespace crypto
