#pragma once
// SM2 public-key encryption: C1 = k·G, C3 = SM3(x2 ‖ M ‖ y2), C2 = M ⊕ KDF(x2 ‖ y2, len(M)), with
// (x2, y2) = k·P = d·C1. The ciphertext travels as DER (SEQUENCE of x, y, C3, C2) or raw
// (C1 ‖ C3 ‖ C2 or C1 ‖ C2 ‖ C3, C1 as an uncompressed or compressed point).

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"
#include "crypto/sm2/kdf.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/point.hpp"
#include "crypto/sm2/protocol.hpp"
#include "crypto/sm2/scalar.hpp"

namespace crypto::sm2 {

using protocol::CipherOrder;
using protocol::PointForm;
enum class CipherEncoding { Der, Raw };

struct CipherOptions {
    CipherOrder order = CipherOrder::C1C3C2;
    CipherEncoding encoding = CipherEncoding::Der;
};

// The ciphertext record: C1's coordinates, the check value C3 (32 bytes when made here) and C2.
struct Cipher {
    BigInt x;
    BigInt y;
    std::vector<std::uint8_t> c3;
    std::vector<std::uint8_t> c2;
};

// DER SEQUENCE { x INTEGER, y INTEGER, c3 OCTET STRING, c2 OCTET STRING }, and the record read back
// from the start of bytes (bytes after it are ignored) with nothing checked beyond DER. The codec's
// errors name the field ("Cipher.x", "Cipher.y", "Cipher.c3", "Cipher.c2").
tl::expected<std::vector<std::uint8_t>, codec::Error> cipher_record_to_der(const Cipher& c);
tl::expected<Cipher, codec::Error> cipher_record_from_der(std::span<const std::uint8_t> bytes);

// The record's DER. Error: Asn1Encoding "failed to encode ciphertext: {}".
tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_der(const Cipher& c);
// C1 ‖ C3 ‖ C2 or C1 ‖ C2 ‖ C3; the components are copied whatever their lengths.
// Error: InvalidCiphertext "C1 coordinate too long".
tl::expected<std::vector<std::uint8_t>, Sm2Error> ciphertext_to_raw(const Cipher& c, CipherOrder order,
                                                                    PointForm form);
// One DER record from the start of bytes (bytes after it are ignored), whose C1 is on the curve. C3's
// length is not checked here. Errors: Asn1Decoding "failed to decode ciphertext: {}" naming the field
// (Cipher.x, Cipher.y, Cipher.c3, Cipher.c2); the errors of ciphertext_c1_point.
tl::expected<Cipher, Sm2Error> ciphertext_from_der(std::span<const std::uint8_t> bytes);
// A raw ciphertext with at least one byte of C2. Errors (InvalidCiphertext): "ciphertext too short",
// "invalid C1 prefix", "invalid C1: {}".
tl::expected<Cipher, Sm2Error> ciphertext_from_raw(std::span<const std::uint8_t> bytes, CipherOrder order);
// C1 as a point of the curve. Errors (InvalidCiphertext): "C1 coordinate too long", "invalid C1: {}".
tl::expected<AffinePoint, Sm2Error> ciphertext_c1_point(const Cipher& c);

// Encrypts message to key; an empty message gives an empty result without any check. The raw form
// always writes an uncompressed C1. `random` draws the nonce k (the seam for known-answer tests).
// Errors: InvalidPublicKey "point not on curve"; Internal "failed to encrypt after maximum retries";
// the random source's error.
tl::expected<std::vector<std::uint8_t>, Sm2Error> encrypt_message(const PublicKey& key,
                                                                  std::span<const std::uint8_t> message,
                                                                  std::optional<CipherOptions> options = {},
                                                                  const RandomSource& random = os_random());
// Decrypts; empty input gives an empty result. Every failure of the decryption proper (d·C1 at
// infinity, key material of zeros, a check value that differs or is not 32 bytes) is DecryptionFailed;
// malformed input gives the errors of the ciphertext decoders.
tl::expected<std::vector<std::uint8_t>, Sm2Error> decrypt_message(const PrivateKey& key,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  std::optional<CipherOptions> options = {});

// The magnitude of v right-aligned in 32 bytes; InvalidCiphertext "C1 coordinate too long" above 32.
tl::expected<std::array<std::uint8_t, 32>, Sm2Error> coordinate_to_32_bytes(const BigInt& v);
// The magnitude of v right-aligned in width bytes, keeping only the last width bytes when longer.
std::vector<std::uint8_t> integer_to_be_fixed(const BigInt& v, std::size_t width);
std::vector<std::uint8_t> integer_to_be32(const BigInt& v);

}  // namespace crypto::sm2
