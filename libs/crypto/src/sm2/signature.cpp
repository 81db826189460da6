/*
 * Signs and verifies with SM2 and converts signatures to and from DER and a 64-byte raw form. A
 * message is first turned into a digest, by default bound to the signer's ID and public key, and
 * the protocol layer then works on that digest; callers who already have one enter a step later.
 * Signer and verifier need the same options, or their digests differ. DER decoding here does not
 * check the range of r and s, which verification does.
 */
#include "crypto/sm2/signature.hpp"

#include <fmt/format.h>

#include "codec/der.hpp"
#include "crypto/sm2/protocol.hpp"
#include "crypto/sm2/za.hpp"
#include "sm2/constants.hpp"

namespace crypto::sm2 {

namespace {

Sm2Error signature_error(std::string text) { return Sm2Error::make(Sm2Error::Kind::InvalidSignature, std::move(text)); }

bool in_scalar_range(const BigInt& v) { return !v.is_negative() && !v.is_zero() && v < detail::order(); }

// An integer already known to lie in [0, n) as a core scalar.
core::Sc core_scalar(const BigInt& v) {
    // The result is used without a check, which holds only because n fits in 32 bytes and the
    // range has been tested first.
    auto bytes = v.to_fixed_bytes(32);
    core::Sc s;
    core::limbs_from_be(std::span<const std::uint8_t, 32>(bytes->data(), 32), s.v);
    return s;
}

BigInt to_integer(const core::Sc& s) { return BigInt::from_bytes(core::sc_to_bytes(s)); }

tl::expected<Signature, Sm2Error> sign_core(const PrivateKey& key, std::span<const std::uint8_t, 32> digest,
                                           const RandomSource& source) {
    // w is the inverse of 1 + d, which the protocol layer multiplies by k − r·d to get s.
    auto w = inverse_one_plus_d(key);
    if (!w) return tl::unexpected(w.error());
    const Scalar d = private_key_scalar(key);
    auto sig = protocol::sign_digest(d.core(), (*w)->core(), digest, source);
    if (!sig) return tl::unexpected(detail::random_failure());
    return Signature{to_integer(sig->r), to_integer(sig->s)};
}

bool verify_core(const PublicKey& key, std::span<const std::uint8_t, 32> digest, const Signature& sig) {
    // Must come before core_scalar: a Signature can hold a negative or overlong integer, for
    // example one read from DER, that has no 32-byte form.
    if (!in_scalar_range(sig.r) || !in_scalar_range(sig.s)) return false;
    return protocol::verify_digest(core::jac_from_affine(key.point().core()), digest, core_scalar(sig.r),
                                   core_scalar(sig.s)) == protocol::Verdict::Valid;
}

tl::expected<Sm3Digest, Sm2Error> message_digest(const PublicKey& key, std::span<const std::uint8_t> message,
                                                 const std::optional<SignOptions>& options) {
    // skip_za hashes the bare message and ignores any uid. Otherwise a missing uid is passed on as
    // nullopt, for which compute_za takes the default ID.
    if (options && options->skip_za) return sm3_digest(message);
    std::optional<std::span<const std::uint8_t>> uid;
    if (options && options->uid) uid = std::span<const std::uint8_t>(*options->uid);
    return compute_message_digest(key, message, uid);
}

}  // namespace

tl::expected<Signature, Sm2Error> signature_from_scalars(BigInt r, BigInt s) {
    if (!in_scalar_range(r)) return tl::unexpected(signature_error("r is out of range"));
    if (!in_scalar_range(s)) return tl::unexpected(signature_error("s is out of range"));
    return Signature{std::move(r), std::move(s)};
}

tl::expected<codec::Bytes, codec::Error> signature_record_to_der(const Signature& sig) {
    codec::der::Writer w;
    auto seq = w.begin_sequence();
    // DER integers are signed, so a positive value with its top bit set needs a leading zero byte:
    // 0x80 is written as 00 80.
    w.write_integer(sig.r.to_twos_complement());
    w.write_integer(sig.s.to_twos_complement());
    w.end(seq);
    return w.finish();
}

tl::expected<Signature, codec::Error> signature_record_from_der(std::span<const std::uint8_t> der) {
    codec::der::Reader outer(der);
    auto seq = outer.enter_sequence();
    if (!seq) return tl::unexpected(seq.error());
    auto r = codec::with_context(seq->read_integer(), "Signature.r");
    if (!r) return tl::unexpected(r.error());
    auto s = codec::with_context(seq->read_integer(), "Signature.s");
    if (!s) return tl::unexpected(s.error());
    // Anything after s inside the sequence is an error.
    if (auto end = seq->expect_end(); !end) return tl::unexpected(end.error());
    return Signature{BigInt::from_twos_complement(*r), BigInt::from_twos_complement(*s)};
}

// A failed encoding comes back as an empty vector; signature_record_to_der gives the reason.
codec::Bytes signature_to_der(const Signature& sig) { return signature_record_to_der(sig).value_or(codec::Bytes{}); }

tl::expected<Signature, Sm2Error> signature_from_der(std::span<const std::uint8_t> der) {
    auto sig = signature_record_from_der(der);
    if (!sig) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::Asn1Decoding, sig.error().description()));
    return std::move(*sig);
}

tl::expected<Signature, Sm2Error> signature_from_raw(std::span<const std::uint8_t> raw) {
    if (raw.size() != 64) return tl::unexpected(signature_error(fmt::format("raw signature must be 64 bytes, got {}", raw.size())));
    // The first half is r and the second s, both unsigned and big-endian. Unlike the DER path,
    // this one refuses zero and values of n or more.
    return signature_from_scalars(BigInt::from_bytes(raw.first(32)), BigInt::from_bytes(raw.subspan(32)));
}

std::vector<std::uint8_t> signature_to_raw(const Signature& sig) {
    std::vector<std::uint8_t> out(64, 0);
    auto place = [&](const BigInt& v, std::size_t offset) {
        std::vector<std::uint8_t> m = v.magnitude_bytes();
        // Each value is right-aligned in its 32-byte half: a 30-byte s starts at 32 + 32 − 30 =
        // 34, leaving bytes 32 and 33 zero. A wider value keeps only its low 32 bytes.
        const std::size_t take = std::min<std::size_t>(m.size(), 32);
        std::copy(m.end() - static_cast<std::ptrdiff_t>(take), m.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(offset + 32 - take));
    };
    place(sig.r, 0);
    place(sig.s, 32);
    return out;
}

tl::expected<Signature, Sm2Error> sign_digest(const PrivateKey& key, std::span<const std::uint8_t> digest,
                                              const RandomSource& source) {
    // The digest is signed as given, with no Z value mixed in, so a caller who wants one must have
    // hashed it already.
    if (digest.size() != 32) return tl::unexpected(signature_error("digest must be 32 bytes for SM2 signing"));
    return sign_core(key, digest.first<32>(), source);
}

bool verify_digest(const PublicKey& key, std::span<const std::uint8_t> digest, const Signature& sig) {
    if (digest.size() != 32) return false;
    return verify_core(key, digest.first<32>(), sig);
}

tl::expected<Signature, Sm2Error> sign_with_id(const PrivateKey& key, std::span<const std::uint8_t> message,
                                               const std::optional<SignOptions>& options, const RandomSource& source) {
    // The Z value covers the signer's public key, so it is derived here, even when skip_za leaves
    // it unused.
    auto pub = derive_public_key(key);
    if (!pub) return tl::unexpected(pub.error());
    auto digest = message_digest(**pub, message, options);
    if (!digest) return tl::unexpected(digest.error());
    return sign_core(key, *digest, source);
}

bool verify_with_id(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig,
                    const std::optional<SignOptions>& options) {
    auto digest = message_digest(key, message, options);
    // A digest that cannot be made, as with an overlong ID, looks to the caller just like a bad
    // signature.
    if (!digest) return false;
    return verify_core(key, *digest, sig);
}

}  // namespace crypto::sm2
