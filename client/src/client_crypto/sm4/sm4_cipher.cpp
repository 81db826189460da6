/*
 * Expands a 16-byte SM4 key into round keys and runs single blocks or whole buffers through the
 * shared block core. Keys from sm4_expand_key serve both directions: the encrypting functions pass
 * them on as they are, while the decrypting ones first make a reversed copy. Chaining and padding
 * are not handled by these functions.
 */
#include "client_crypto/sm4/sm4_cipher.hpp"

#include <ostream>

#include "codec/bytes.hpp"

namespace talv::crypto {

namespace sm4 = ::crypto::sm4;

std::string_view sm4_error_text(Sm4ErrorKind kind) {
    switch (kind) {
        case Sm4ErrorKind::BlockSize: return "the block size of SM4 must be 16";
        case Sm4ErrorKind::DataLength: return "the data len of SM4 must be 16";
        case Sm4ErrorKind::CbcPadding:
            return "the last u8 of cbc_decrypt out in SM4 must be positive which isn't greater than 16";
        case Sm4ErrorKind::InvalidTag: return "invalid hmac tag";
        case Sm4ErrorKind::InvalidInputLength: return "invalid input length";
    }
    return "unknown error";
}

std::ostream& operator<<(std::ostream& out, Sm4ErrorKind kind) { return out << sm4_error_text(kind); }

Sm4RoundKeys::~Sm4RoundKeys() { codec::secure_wipe(m_keys.data(), sizeof(m_keys)); }

tl::expected<Sm4RoundKeys, Sm4ErrorKind> sm4_expand_key(std::span<const std::uint8_t> key) {
    if (key.size() != sm4::kKeySize) return tl::unexpected(Sm4ErrorKind::BlockSize);
    auto rk = sm4::expand_key(key.data());
    Sm4RoundKeys out(rk);
    // out holds its own copy, wiped by its destructor, so this local array has to be cleared
    // separately.
    codec::secure_wipe(rk.data(), sizeof(rk));
    return out;
}

tl::expected<Sm4Block, Sm4ErrorKind> sm4_block_encrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> block) {
    if (block.size() != sm4::kBlockSize) return tl::unexpected(Sm4ErrorKind::BlockSize);
    Sm4Block out;
    sm4::crypt_block(keys.keys(), block.data(), out.data());
    return out;
}

tl::expected<Sm4Block, Sm4ErrorKind> sm4_block_decrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> block) {
    if (block.size() != sm4::kBlockSize) return tl::unexpected(Sm4ErrorKind::BlockSize);
    // SM4 decryption is the encryption routine run with the round keys in reverse order, rk31
    // first. Holding them in an Sm4RoundKeys gets this copy wiped on return; the caller's keys
    // stay in encryption order.
    Sm4RoundKeys reversed(sm4::reversed(keys.keys()));
    Sm4Block out;
    sm4::crypt_block(reversed.keys(), block.data(), out.data());
    return out;
}

namespace {
std::vector<std::uint8_t> crypt_whole_blocks(const sm4::RoundKeys& rk, std::span<const std::uint8_t> data) {
    // The division drops a partial block: 40 bytes of input give 2 blocks and 32 bytes of output.
    // No error reports this, so a caller that needs whole blocks has to check the length itself.
    const std::size_t blocks = data.size() / sm4::kBlockSize;
    std::vector<std::uint8_t> out(blocks * sm4::kBlockSize);
    if (blocks != 0) sm4::crypt_blocks(rk, data.data(), out.data(), blocks);
    return out;
}
}  // namespace

std::vector<std::uint8_t> sm4_encrypt_blocks(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data) {
    return crypt_whole_blocks(keys.keys(), data);
}

std::vector<std::uint8_t> sm4_decrypt_blocks(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data) {
    Sm4RoundKeys reversed(sm4::reversed(keys.keys()));
    return crypt_whole_blocks(reversed.keys(), data);
}

}  // namespace talv::crypto
