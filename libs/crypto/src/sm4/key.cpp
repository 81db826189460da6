/*
 * Derives both round-key schedules when a key is made, so that encrypting and decrypting one block
 * run the same function and differ only in the schedule passed. Decryption uses the encryption
 * schedule in reverse order.
 */
#include <openssl/crypto.h>

#include "crypto/sm4.hpp"

namespace crypto {

tl::expected<Sm4Key, Sm4Error> Sm4Key::create(std::span<const std::uint8_t> key) {
    if (key.size() != sm4::kKeySize) return tl::unexpected(Sm4Error{Sm4Error::Kind::InvalidKeyLength, key.size()});
    Sm4Key k;
    k.m_encrypt = sm4::expand_key(key.data());
    k.m_decrypt = sm4::reversed(k.m_encrypt);
    return k;
}

Sm4Key Sm4Key::from_round_keys(const sm4::RoundKeys& encryption_keys) {
    Sm4Key k;
    k.m_encrypt = encryption_keys;
    k.m_decrypt = sm4::reversed(encryption_keys);
    return k;
}

// OPENSSL_cleanse, because an ordinary memset on a dying object may be optimised away.
Sm4Key::~Sm4Key() {
    OPENSSL_cleanse(m_encrypt.data(), sizeof m_encrypt);
    OPENSSL_cleanse(m_decrypt.data(), sizeof m_decrypt);
}

void sm4_encrypt_block(const Sm4Key& key, std::uint8_t* out, const std::uint8_t* in) {
    sm4::crypt_block(key.encryption_keys(), in, out);
}

void sm4_decrypt_block(const Sm4Key& key, std::uint8_t* out, const std::uint8_t* in) {
    sm4::crypt_block(key.decryption_keys(), in, out);
}

}  // namespace crypto
