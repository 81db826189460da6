#pragma once
// SM2 key pairs, the Z value of a signer, signatures and their verification.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "client_crypto/sm2/p256_ecc_point.hpp"
#include "crypto/sm2/protocol.hpp"

namespace talv::crypto {

// The user ID wherever one is optional and absent.
inline constexpr std::string_view kSm2DefaultUserId = ::crypto::sm2::protocol::kDefaultId;

struct Sm2PublicKey {
    JacobianPoint point;
};

// The secret scalar d with its public key d·G. Every key the engine makes or reads has 1 ≤ d ≤ n − 2;
// a key built by hand outside that range is refused by the operations that use it.
struct Sm2PrivateKey {
    ScalarElem d{};
    Sm2PublicKey public_key{};

    Sm2PrivateKey();
    // (1 + d)⁻¹ mod n, which every signature needs, is computed here once.
    Sm2PrivateKey(const ScalarElem& scalar, const Sm2PublicKey& point);
    Sm2PrivateKey(const Sm2PrivateKey&) = default;
    Sm2PrivateKey& operator=(const Sm2PrivateKey&) = default;
    ~Sm2PrivateKey();  // d and the inverse are wiped

    // (1 + d)⁻¹ mod n for the d the key holds now (computed again should d have been changed).
    ScalarElem inverse_one_plus_d() const;

private:
    ScalarElem m_inverse_for{};  // the d the inverse belongs to
    ScalarElem m_inverse{};
};

struct Sm2KeyPair {
    Sm2PublicKey public_key;
    Sm2PrivateKey private_key;
};

// r and s, 32 big-endian bytes each, leading zeros kept.
struct Sm2Signature {
    std::array<std::uint8_t, 32> r{};
    std::array<std::uint8_t, 32> s{};
    friend bool operator==(const Sm2Signature&, const Sm2Signature&) = default;
};

using Sm2Digest = std::array<std::uint8_t, 32>;

// A fresh key pair with d uniform in [1, n − 2]. InvalidPublicKey if d·G fails the point test.
tl::expected<Sm2KeyPair, Sm2ErrorKind> sm2_generate_keypair();

// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ Gx ‖ Gy ‖ xA ‖ yA). Errors: InvalidPublicKey for a key off the curve,
// IdTooLong for an ID of 8192 bytes or more. An empty ID is hashed as empty.
tl::expected<Sm2Digest, Sm2ErrorKind> sm2_compute_za(std::span<const std::uint8_t> id, const Sm2PublicKey& key);
std::vector<std::uint8_t> sm2_concat_za_message(std::span<const std::uint8_t> z, std::span<const std::uint8_t> message);

// Signs SM3(Z ‖ M), the default ID standing in for an absent one. Errors: those of sm2_compute_za,
// InvalidPrivateKey for d outside [1, n − 2].
tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign(const Sm2PrivateKey& key, std::optional<std::span<const std::uint8_t>> id,
                                                  std::span<const std::uint8_t> message);
// Signs a 32-byte digest (DigestLength otherwise; InvalidPrivateKey for d outside [1, n − 2]).
tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign_digest(const Sm2PrivateKey& key, std::span<const std::uint8_t> digest);

// Verifies r and s, given as big-endian magnitudes of any length: leading zero bytes are dropped and
// what remains must fit in 32 bytes. A signature that does not verify is InvalidSignatureDigest, also
// when s·G + t·P is the point at infinity; ZeroSignature when r or s is zero; InvalidPublicKey under
// the point at infinity; the errors of sm2_compute_za for the key or ID.
tl::expected<void, Sm2ErrorKind> sm2_verify(const Sm2PublicKey& key, std::optional<std::span<const std::uint8_t>> id,
                                            std::span<const std::uint8_t> message, std::span<const std::uint8_t> r,
                                            std::span<const std::uint8_t> s);
// The same over a digest; DigestLength unless it has 32 bytes. The key is not checked against the
// curve, but the point at infinity is refused.
tl::expected<void, Sm2ErrorKind> sm2_verify_digest(const Sm2PublicKey& key, std::span<const std::uint8_t> digest,
                                                   std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

}  // namespace talv::crypto
