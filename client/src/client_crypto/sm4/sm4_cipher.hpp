#pragma once
// The client's SM4 block cipher over the shared block core: the key schedule, single blocks, and
// every whole block of a buffer. Also the SM4 error kinds shared by the modes and GCM.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/sm4/core.hpp"

namespace talv::crypto {

enum class Sm4ErrorKind : std::uint8_t {
    BlockSize = 0,       // a key, block or IV of the wrong length
    DataLength = 1,      // CBC ciphertext that is not whole blocks
    CbcPadding = 2,      // a CBC padding that is not 1 to 16 bytes of its own length
    InvalidTag = 3,      // a GCM tag that does not match
    InvalidInputLength = 4,
};

std::string_view sm4_error_text(Sm4ErrorKind kind);
std::ostream& operator<<(std::ostream& out, Sm4ErrorKind kind);

using Sm4Block = std::array<std::uint8_t, 16>;

// The 32 round keys rk0 … rk31 in encryption order; decryption walks them backwards. Wiped when released.
class Sm4RoundKeys {
public:
    explicit Sm4RoundKeys(const ::crypto::sm4::RoundKeys& keys) : m_keys(keys) {}
    Sm4RoundKeys(const Sm4RoundKeys&) = default;
    Sm4RoundKeys& operator=(const Sm4RoundKeys&) = default;
    ~Sm4RoundKeys();

    const ::crypto::sm4::RoundKeys& keys() const { return m_keys; }
    std::uint32_t operator[](std::size_t i) const { return m_keys[i]; }

private:
    ::crypto::sm4::RoundKeys m_keys;
};

// BlockSize unless the key has exactly 16 bytes.
tl::expected<Sm4RoundKeys, Sm4ErrorKind> sm4_expand_key(std::span<const std::uint8_t> key);
// BlockSize unless the block has exactly 16 bytes.
tl::expected<Sm4Block, Sm4ErrorKind> sm4_block_encrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> block);
tl::expected<Sm4Block, Sm4ErrorKind> sm4_block_decrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> block);
// Every whole 16-byte block in order; trailing bytes past the last whole block are dropped.
std::vector<std::uint8_t> sm4_encrypt_blocks(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sm4_decrypt_blocks(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data);

}  // namespace talv::crypto
