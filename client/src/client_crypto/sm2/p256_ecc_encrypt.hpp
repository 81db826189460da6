#pragma once
// SM2 public-key encryption: raw ciphertexts C1 ‖ C3 ‖ C2 or C1 ‖ C2 ‖ C3 with C1 compressed or not,
// and the DER record `Cipher` {x, y, c3, c2}.

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::crypto {

// The ciphertext record; x and y are INTEGER contents (two's complement, big-endian, minimal).
struct Cipher {
    codec::Bytes x;
    codec::Bytes y;
    codec::Bytes c3;
    codec::Bytes c2;
};

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING c3, OCTET STRING c2 } in strict DER. The decoder
// names the failing field ("Cipher.x" …) and does not look at bytes after the SEQUENCE.
tl::expected<codec::Bytes, codec::Error> encode_sm2_cipher_der(const Cipher& cipher);
tl::expected<Cipher, codec::Error> decode_sm2_cipher_der(std::span<const std::uint8_t> der);

// Errors: InvalidPublicKey for a key off the curve, InfinitePoint for a key at infinity,
// InvalidCiphertext for an empty message.
// `c1c3c2` true gives C1 ‖ C3 ‖ C2, false C1 ‖ C2 ‖ C3; the flags are not stored in the output.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt(const Sm2PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  bool compressed, bool c1c3c2);
// The same as DER of `Cipher`; InvalidDer when it cannot be encoded.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_encrypt_der(const Sm2PublicKey& key,
                                                                      std::span<const std::uint8_t> message);

// Checks in this order: length (InvalidCiphertext), C1 (the point decoder's kinds, CheckPoint off the
// curve, InfinitePoint), an all-zero mask (ZeroVector), the digest (HashMismatch).
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt(const Sm2PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  bool compressed, bool c1c3c2);
// InvalidDer for bytes that are not a `Cipher`; then as sm2_decrypt, HashMismatch also for a c3 that
// is not 32 bytes.
tl::expected<std::vector<std::uint8_t>, Sm2ErrorKind> sm2_decrypt_der(const Sm2PrivateKey& key,
                                                                      std::span<const std::uint8_t> der);

}  // namespace talv::crypto
