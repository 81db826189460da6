/*
 * Generates SM2 key pairs, and signs and verifies either messages or 32-byte digests. The message
 * calls hash the user id, curve constants and public key into Z, hash Z with the message, and hand
 * the result to the digest calls. Signer and verifier must use the same id and public key, or
 * their digests differ. The local scalars d, k and w are wiped after use.
 */
#include "crypto/sm2/p256_ecc_keys.hpp"

#include "crypto/sm2/p256_ecc_detail.hpp"
#include "crypto/sm3.hpp"

namespace talv::crypto {

namespace core = ::crypto::sm2::core;

// Covers only this object's scalar. Code that holds another copy must wipe it itself, as
// sm2_generate_keypair does with its local d.
Sm2PrivateKey::~Sm2PrivateKey() { core::wipe(d); }

tl::expected<Sm2KeyPair, Sm2ErrorKind> sm2_generate_keypair() {
    ScalarElem d = detail::draw_scalar(detail::ScalarBound::PrivateKey);
    // Held with Z = 1 so that writing the key out or hashing it into Z needs no inversion later.
    JacobianPoint p = sm2_point_normalize(sm2_mul_base(d));
    if (!sm2_point_on_curve(p)) {
        core::wipe(d);
        return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    }
    // The public point is stored in both halves, because signing is given only the private key and
    // still has to hash the public key into Z.
    Sm2KeyPair pair{Sm2PublicKey{p}, Sm2PrivateKey{d, Sm2PublicKey{p}}};
    core::wipe(d);
    return pair;
}

// The standard fixes the order of the hashed fields: id length, id, curve constants, then the
// key's x and y. Any change here gives another Z, and signatures made before it no longer verify.
tl::expected<Sm2Digest, Sm2ErrorKind> sm2_compute_za(std::span<const std::uint8_t> id, const Sm2PublicKey& key) {
    if (!sm2_point_on_curve(key.point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    // The id's length in bits has to fit in two bytes: 8191 bytes give 65528, while 8192 would
    // give 65536 and wrap to 0.
    if (id.size() >= 8192) return tl::unexpected(Sm2ErrorKind::IdTooLong);
    // Counted in bits and stored high byte first, so a 16-byte id gives 128 and the bytes 00 80.
    const std::size_t entl = id.size() * 8;
    const std::uint8_t entl_bytes[2] = {static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
    // The curve constants in their fixed order: a, b, Gx, Gy.
    static const std::array<std::uint8_t, 128> kCurveBytes = [] {
        std::array<std::uint8_t, 128> out{};
        const core::Bytes32 parts[4] = {core::fe_to_bytes(core::fe_a()), core::fe_to_bytes(core::fe_b()),
                                        core::fe_to_bytes(core::generator().x),
                                        core::fe_to_bytes(core::generator().y)};
        // Each value fills 32 bytes, so Gx at i = 2 starts at byte 64 and Gy ends at byte 128.
        for (int i = 0; i < 4; ++i) std::copy(parts[i].begin(), parts[i].end(), out.begin() + 32 * i);
        return out;
    }();
    detail::AffineBytes a = detail::affine_bytes(key.point);
    ::crypto::Sm3Hasher h;
    h.update(entl_bytes);
    h.update(id);
    h.update(kCurveBytes);
    h.update(a.x);
    h.update(a.y);
    return h.finalize();
}

std::vector<std::uint8_t> sm2_concat_za_message(std::span<const std::uint8_t> z, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out;
    out.reserve(z.size() + message.size());
    out.insert(out.end(), z.begin(), z.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

namespace {
// Only an absent id falls back to the default. An id that is present but empty is hashed as it is,
// with length 0.
std::span<const std::uint8_t> id_or_default(std::optional<std::span<const std::uint8_t>> id) {
    if (id) return *id;
    return {reinterpret_cast<const std::uint8_t*>(kSm2DefaultUserId.data()), kSm2DefaultUserId.size()};
}

tl::expected<Sm2Digest, Sm2ErrorKind> message_digest(const Sm2PublicKey& key,
                                                     std::optional<std::span<const std::uint8_t>> id,
                                                     std::span<const std::uint8_t> message) {
    auto z = sm2_compute_za(id_or_default(id), key);
    if (!z) return tl::unexpected(z.error());
    // Hashing Z then M gives SM3(Z ‖ M) without building the joined copy.
    ::crypto::Sm3Hasher h;
    h.update(*z);
    h.update(message);
    return h.finalize();
}
}  // namespace

tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign(const Sm2PrivateKey& key, std::optional<std::span<const std::uint8_t>> id,
                                                  std::span<const std::uint8_t> message) {
    auto e = message_digest(key.public_key, id, message);
    if (!e) return tl::unexpected(e.error());
    return sm2_sign_digest(key, *e);
}

// No Z is added here, so the digest must already be SM3(Z ‖ M) if sm2_verify is to accept the
// signature.
tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign_digest(const Sm2PrivateKey& key, std::span<const std::uint8_t> digest) {
    if (digest.size() != 32) return tl::unexpected(Sm2ErrorKind::DigestLength);
    // Outside [1, n − 2] either d·G is meaningless or 1 + d has no inverse and every s would be zero.
    if (!detail::private_scalar_in_range(key.d)) return tl::unexpected(Sm2ErrorKind::InvalidPrivateKey);
    // A 32-byte digest can be n or more, so it is reduced before it enters the scalar arithmetic.
    const ScalarElem e = core::sc_reduce(sm2_scalar_from_bytes(digest));
    // w = (1 + d)⁻¹ does not depend on the nonce, so one inversion serves every pass of the loop.
    ScalarElem w = core::sc_inv(core::sc_add(key.d, core::sc_one()));
    Sm2Signature sig;
    for (;;) {
        // Each attempt draws a new k. Two signatures made with the same k would let d be worked
        // out from them.
        ScalarElem k = detail::draw_scalar(detail::ScalarBound::Nonce);
        core::Aff p1{};
        core::jac_to_affine(core::mul_base(k), p1);  // k in [1, n − 1]: never infinity
        ScalarElem r = core::sc_add(e, core::sc_from_fe(p1.x));
        // r + k = n, as 256-bit sum, is the same as r = n − k for r and k below n.
        if (core::sc_is_zero(r) || core::sc_is_zero(core::sc_add(r, k))) {
            core::wipe(k);
            continue;
        }
        // s = w · (k − r·d) mod n. With n = 11, d = 2, k = 5 and r = 3: w is 4, 5 − 6 is 10, and s
        // = 40 mod 11 = 7. The verifier gets k back as s + (r + s)·d = 27 mod 11 = 5.
        ScalarElem s = core::sc_mul(w, core::sc_sub(k, core::sc_mul(r, key.d)));
        core::wipe(k);
        if (core::sc_is_zero(s)) continue;
        sig.r = core::sc_to_bytes(r);
        sig.s = core::sc_to_bytes(s);
        break;
    }
    core::wipe(w);
    return sig;
}

namespace {
// A magnitude of any length without its leading zero bytes must fit in 32 bytes.
std::optional<ScalarElem> signature_number(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
    // Without this check sm2_scalar_from_bytes would drop the front bytes and accept a different
    // number. 33 bytes starting with 00 pass, 33 starting with 01 do not, and empty input becomes
    // 0.
    if (bytes.size() > 32) return std::nullopt;
    return sm2_scalar_from_bytes(bytes);
}
}  // namespace

tl::expected<void, Sm2ErrorKind> sm2_verify(const Sm2PublicKey& key, std::optional<std::span<const std::uint8_t>> id,
                                            std::span<const std::uint8_t> message, std::span<const std::uint8_t> r,
                                            std::span<const std::uint8_t> s) {
    auto e = message_digest(key, id, message);
    if (!e) return tl::unexpected(e.error());
    return sm2_verify_digest(key, *e, r, s);
}

tl::expected<void, Sm2ErrorKind> sm2_verify_digest(const Sm2PublicKey& key, std::span<const std::uint8_t> digest,
                                                   std::span<const std::uint8_t> r_bytes,
                                                   std::span<const std::uint8_t> s_bytes) {
    if (digest.size() != 32) return tl::unexpected(Sm2ErrorKind::DigestLength);
    auto r = signature_number(r_bytes);
    auto s = signature_number(s_bytes);
    if (!r || !s) return tl::unexpected(Sm2ErrorKind::InvalidSignatureDigest);
    // Zero is tested before the upper bound, so it gets an error kind of its own.
    if (core::sc_is_zero(*r) || core::sc_is_zero(*s)) return tl::unexpected(Sm2ErrorKind::ZeroSignature);
    if (!core::sc_less_than_n(*r) || !core::sc_less_than_n(*s)) {
        return tl::unexpected(Sm2ErrorKind::InvalidSignatureDigest);
    }
    const ScalarElem t = core::sc_add(*r, *s);
    // With t = 0 the public key would drop out of s·G + t·P, and the outcome would no longer
    // depend on it.
    if (core::sc_is_zero(t)) return tl::unexpected(Sm2ErrorKind::InvalidSignatureDigest);
    core::Aff p1{};
    core::jac_to_affine(core::mul_double_vartime(*s, key.point, t), p1);  // infinity reads as x1 = 0
    // For a matching signature s·G + t·P is the signer's k·G, so adding its x to the digest must
    // give r again.
    const ScalarElem expected = core::sc_add(core::sc_reduce(sm2_scalar_from_bytes(digest)), core::sc_from_fe(p1.x));
    if (!core::sc_equal(expected, *r)) return tl::unexpected(Sm2ErrorKind::InvalidSignatureDigest);
    return {};
}

}  // namespace talv::crypto
