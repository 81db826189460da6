#pragma once
// The steps of the SM2 protocols over the fixed-width core, each written once: drawing scalars, the Z
// value, signing and verifying a digest, encryption and decryption, and the raw ciphertext forms.
// The library's own interface (keys, signatures, ciphertext records) and a program's own SM2 layer
// are both built on these steps; each adds its own acceptance rules and error values, so a step only
// tells what happened in the protocol's terms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/random.hpp"
#include "crypto/sm2/core.hpp"
#include "crypto/sm3.hpp"

namespace crypto::sm2::protocol {

// ---- Scalars -----------------------------------------------------------------------------------------

// Private keys lie in [1, n − 2], so that 1 + d always has an inverse; nonces and ephemeral scalars in
// [1, n − 1].
enum class ScalarRange { PrivateKey, Nonce };

bool in_range(const core::Sc& v, ScalarRange range);
// 32 bytes from `source` read big-endian, drawn again while outside the range; nothing when the source
// fails. Constant time in the accepted value.
std::optional<core::Sc> draw_scalar(ScalarRange range, const RandomSource& source);
// (1 + d)⁻¹ mod n in constant time, for d in [1, n − 2]; the one inversion a signing key needs.
core::Sc inverse_one_plus(const core::Sc& d);

// ---- Z value and digest ------------------------------------------------------------------------------

// The ID wherever one is optional and absent.
inline constexpr std::string_view kDefaultId = "1234567812345678";
// The longest ID whose bit length ENTL still fits in its two bytes.
inline constexpr std::size_t kMaxEntlIdLength = 8191;

// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ Gx ‖ Gy ‖ xA ‖ yA); nothing for an ID longer than `max_id_length` (each
// caller's own limit, at most kMaxEntlIdLength).
std::optional<Sm3Digest> compute_za(std::span<const std::uint8_t> id, const core::Aff& key, std::size_t max_id_length);
// e = SM3(Z ‖ M).
Sm3Digest message_digest(const Sm3Digest& z, std::span<const std::uint8_t> message);

// ---- Signatures --------------------------------------------------------------------------------------

struct SignatureValues {
    core::Sc r, s;
};

// Signs a digest (read as a 256-bit number and reduced modulo n) with d and w = (1 + d)⁻¹, drawing the
// nonces from `source`; nothing when the source fails. Constant time in d, w and the nonces.
std::optional<SignatureValues> sign_digest(const core::Sc& d, const core::Sc& w, std::span<const std::uint8_t, 32> digest,
                                           const RandomSource& source);

enum class Verdict {
    Valid,
    ZeroValue,      // r or s is 0
    OutOfRange,     // r or s is n or more
    ZeroSum,        // r + s = n
    KeyAtInfinity,  // the public key is the point at infinity
    SumAtInfinity,  // s·G + t·P is the point at infinity
    Mismatch,       // e + x1 differs from r
};
// Checks in the order of the verdicts above; any 256-bit r and s may be given.
Verdict verify_digest(const core::Jac& key, std::span<const std::uint8_t, 32> digest, const core::Sc& r,
                      const core::Sc& s);

// ---- Encryption --------------------------------------------------------------------------------------

// Where C3 stands in the raw form. The callers' flags disagree on what "true" means, so the steps take
// this value and each caller maps its own flag.
enum class CipherOrder { C1C3C2, C1C2C3 };
enum class PointForm { Uncompressed, Compressed };

// The three components as one encryption makes them.
struct CipherParts {
    core::Bytes32 x1{}, y1{};      // C1 = k·G
    Sm3Digest c3{};                // SM3(x2 ‖ M ‖ y2)
    std::vector<std::uint8_t> c2;  // M ⊕ KDF(x2 ‖ y2, |M|)
};

enum class EncryptFailure { RandomSource, AttemptsExhausted };
// Encrypts a message of at least one byte to a finite point of the curve. A nonce whose mask comes out
// all zeros is drawn again, `max_attempts` draws in all.
tl::expected<CipherParts, EncryptFailure> encrypt(const core::Jac& key, std::span<const std::uint8_t> message,
                                                  const RandomSource& source, std::size_t max_attempts);

enum class DecryptFailure { SharedPointAtInfinity, ZeroMask, Mismatch };
// Decrypts with d a C1 known to be a point of the curve. A C3 that is not 32 bytes never matches.
// Checks in the order of the failures above; nothing of the message is returned on a failure.
tl::expected<std::vector<std::uint8_t>, DecryptFailure> decrypt(const core::Sc& d, const core::Aff& c1,
                                                                std::span<const std::uint8_t> c3,
                                                                std::span<const std::uint8_t> c2);

// SEC1 bytes of an affine point given by its coordinates: 0x04 ‖ x ‖ y, or 0x02 | (y & 1) ‖ x.
std::vector<std::uint8_t> encode_point(const core::Bytes32& x, const core::Bytes32& y, PointForm form);
// C1 ‖ C3 ‖ C2 or C1 ‖ C2 ‖ C3, each component copied whatever its length.
std::vector<std::uint8_t> join_raw(std::span<const std::uint8_t> c1, std::span<const std::uint8_t> c3,
                                   std::span<const std::uint8_t> c2, CipherOrder order);

struct RawParts {
    std::span<const std::uint8_t> c1, c3, c2;
};
// The components of a raw ciphertext whose C1 takes `c1_length` bytes; nothing unless C2 has at least
// one byte.
std::optional<RawParts> split_raw(std::span<const std::uint8_t> bytes, std::size_t c1_length, CipherOrder order);

}  // namespace crypto::sm2::protocol
