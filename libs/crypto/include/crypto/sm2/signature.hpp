#pragma once
// SM2 digital signatures over sm2p256v1: the value {r, s} with its DER and 64-byte raw forms, signing
// of a digest or of a message with a user ID, and verification.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"
#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/scalar.hpp"

namespace crypto::sm2 {

// r and s as they were made or decoded; one decoded from DER may be out of range (verification refuses it).
struct Signature {
    BigInt r, s;
    Scalar r_scalar() const { return Scalar(r); }
    Scalar s_scalar() const { return Scalar(s); }
    friend bool operator==(const Signature&, const Signature&) = default;
};

struct SignOptions {
    std::optional<std::vector<std::uint8_t>> uid;  // absent: the default ID
    bool skip_za = false;                          // digest the message with SM3 alone
};

// 1 ≤ r, s ≤ n − 1, else InvalidSignature "r is out of range" / "s is out of range" (r checked first).
tl::expected<Signature, Sm2Error> signature_from_scalars(BigInt r, BigInt s);
// SEQUENCE { INTEGER r, INTEGER s } in DER, and the record read back from the start of the bytes (what
// follows is ignored; INTEGERs must be minimal); no range check. The codec's errors name the field
// ("Signature.r", "Signature.s").
tl::expected<codec::Bytes, codec::Error> signature_record_to_der(const Signature& sig);
tl::expected<Signature, codec::Error> signature_record_from_der(std::span<const std::uint8_t> der);

// The record's DER; encoding two integers cannot fail (an empty result were it to).
codec::Bytes signature_to_der(const Signature& sig);
// One SEQUENCE from the start of the bytes (what follows is ignored); no range check.
// Error: Asn1Decoding with the decoder's message.
tl::expected<Signature, Sm2Error> signature_from_der(std::span<const std::uint8_t> der);
// r ‖ s, 32 bytes each. Errors: InvalidSignature "raw signature must be 64 bytes, got N", range errors.
tl::expected<Signature, Sm2Error> signature_from_raw(std::span<const std::uint8_t> raw);
std::vector<std::uint8_t> signature_to_raw(const Signature& sig);

// Signs a 32-byte digest (InvalidSignature "digest must be 32 bytes for SM2 signing" otherwise). The
// nonces come from `source`; production callers leave it at the operating system's generator.
tl::expected<Signature, Sm2Error> sign_digest(const PrivateKey& key, std::span<const std::uint8_t> digest,
                                              const RandomSource& source = os_random());
bool verify_digest(const PublicKey& key, std::span<const std::uint8_t> digest, const Signature& sig);

// Signs SM3(Z_A ‖ M), or SM3(M) with skip_za.
tl::expected<Signature, Sm2Error> sign_with_id(const PrivateKey& key, std::span<const std::uint8_t> message,
                                               const std::optional<SignOptions>& options = std::nullopt,
                                               const RandomSource& source = os_random());
bool verify_with_id(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig,
                    const std::optional<SignOptions>& options = std::nullopt);

}  // namespace crypto::sm2
