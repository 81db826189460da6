#pragma once
// SM2 private and public keys, their raw forms and their DER encodings. A key exists only through the
// checking constructors below: every PrivateKey holds 1 ≤ d ≤ n − 2, every PublicKey a point on the curve.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"
#include "crypto/sm2/curve.hpp"
#include "crypto/sm2/point.hpp"
#include "crypto/sm2/scalar.hpp"

namespace crypto::sm2 {

class PublicKey {
public:
    const AffinePoint& point() const { return m_point; }
    const FieldElement& x() const { return m_point.x; }
    const FieldElement& y() const { return m_point.y; }
    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    explicit PublicKey(AffinePoint p) : m_point(std::move(p)) {}
    friend tl::expected<PublicKey, Sm2Error> public_key_from_point(AffinePoint p);
    AffinePoint m_point;
};

class PrivateKey {
public:
    PrivateKey(const PrivateKey& other);
    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey other) noexcept;
    ~PrivateKey();  // d and the inverse are wiped

    const CurveParams& curve() const { return m_curve; }
    // The public key when derive_public_key has filled the cache, else null.
    const PublicKey* cached_public_key() const { return m_public.load(std::memory_order_acquire); }

private:
    PrivateKey(const core::Sc& d);
    friend tl::expected<PrivateKey, Sm2Error> private_key_from_octets(std::span<const std::uint8_t> bytes);
    friend tl::expected<PrivateKey, Sm2Error> generate_private_key(const RandomSource& source);
    friend tl::expected<const PublicKey*, Sm2Error> derive_public_key(const PrivateKey& key);
    friend tl::expected<const Scalar*, Sm2Error> inverse_one_plus_d(const PrivateKey& key);
    friend Scalar private_key_scalar(const PrivateKey& key);
    friend codec::SecureBytes private_key_to_bytes(const PrivateKey& key);
    void swap(PrivateKey& other) noexcept;

    core::Sc m_d;
    CurveParams m_curve;
    // Filled at most once; a racing second value is dropped and the first one kept.
    mutable std::atomic<const PublicKey*> m_public{nullptr};
    mutable std::atomic<const Scalar*> m_inverse{nullptr};
};

// Exactly 32 big-endian bytes. Errors: InvalidPrivateKey "invalid private key length: expected 32, got N",
// or the range error of private_key_from_octets.
tl::expected<PrivateKey, Sm2Error> private_key_from_bytes(std::span<const std::uint8_t> bytes);
// d as big-endian bytes of any length, leading zeros included (no bytes read as 0): 1 ≤ d ≤ n − 2, else
// InvalidPrivateKey "private key must be in range [1, n-2]". Read and checked in fixed limbs, so time
// and memory accesses depend on the length alone, never on d.
tl::expected<PrivateKey, Sm2Error> private_key_from_octets(std::span<const std::uint8_t> bytes);
// The same range and error for an integer (negative ones included); not constant time.
tl::expected<PrivateKey, Sm2Error> private_key_from_scalar(const BigInt& d);
// A fresh key from the operating system's generator (or from `source`).
tl::expected<PrivateKey, Sm2Error> generate_private_key(const RandomSource& source = os_random());
// d·G, computed once per key and kept with it; the pointer is valid while the key lives.
tl::expected<const PublicKey*, Sm2Error> derive_public_key(const PrivateKey& key);
// d as 32 big-endian bytes in a buffer that is wiped when released.
codec::SecureBytes private_key_to_bytes(const PrivateKey& key);
Scalar private_key_scalar(const PrivateKey& key);
// (1 + d)⁻¹ mod n, computed once per key (in constant time) and kept with it.
tl::expected<const Scalar*, Sm2Error> inverse_one_plus_d(const PrivateKey& key);

// Error: InvalidPublicKey "point not on curve".
tl::expected<PublicKey, Sm2Error> public_key_from_point(AffinePoint p);
// The 65-byte uncompressed SEC1 point only; the decoder's errors unchanged.
tl::expected<PublicKey, Sm2Error> public_key_from_sec1(std::span<const std::uint8_t> bytes);
// The 33-byte compressed SEC1 point only.
tl::expected<PublicKey, Sm2Error> public_key_from_compressed_sec1(std::span<const std::uint8_t> bytes);
// Error for the identity: InvalidPublicKey "point is infinity".
tl::expected<PublicKey, Sm2Error> public_key_from_projective(const ProjectivePoint& p);
std::vector<std::uint8_t> public_key_to_uncompressed_sec1(const PublicKey& key);
std::vector<std::uint8_t> public_key_to_compressed_sec1(const PublicKey& key);

// SubjectPublicKeyInfo with id-ecPublicKey and the SM2 curve: 91 bytes.
tl::expected<codec::Bytes, Sm2Error> public_key_to_spki_der(const PublicKey& key);
tl::expected<PublicKey, Sm2Error> public_key_from_spki_der(std::span<const std::uint8_t> der);
// SEC1 ECPrivateKey (version 1, the key, the public point; no curve parameters): 109 bytes.
tl::expected<codec::SecureBytes, Sm2Error> sec1_private_key_to_der(const PrivateKey& key);
tl::expected<PrivateKey, Sm2Error> sec1_private_key_from_der(std::span<const std::uint8_t> der);
// PKCS#8 PrivateKeyInfo wrapping the SEC1 form: 138 bytes.
tl::expected<codec::SecureBytes, Sm2Error> pkcs8_private_key_to_der(const PrivateKey& key);
tl::expected<PrivateKey, Sm2Error> pkcs8_private_key_from_der(std::span<const std::uint8_t> der);

}  // namespace crypto::sm2
