/*
 * Creates SM2 key pairs, signs with them and checks signatures. A message goes through
 * sm2_compute_za, which binds the signer's ID and public key into Z, then through message_digest,
 * which hashes Z with the message; the 32-byte result is passed to the digest-level function,
 * where the shared protocol code does the arithmetic. The digest-level functions can also be
 * called directly, but then neither the ID nor the curve test of the key plays a part.
 */
#include "client_crypto/sm2/p256_ecc_keys.hpp"

#include "client_crypto/rng.hpp"
#include "client_crypto/sm2/p256_ecc_detail.hpp"
#include "crypto/sm2/protocol.hpp"

namespace talv::crypto {

namespace protocol = ::crypto::sm2::protocol;

namespace {
// The longest ID this layer hashes: ENTL, its bit length, is two bytes.
constexpr std::size_t kMaxIdLength = 8191;
}  // namespace

// A default key has d = 0 and m_inverse_for = 0, and (1 + 0)⁻¹ = 1, so the stored inverse already
// matches. Signing still refuses such a key, because 0 lies outside [1, n − 2].
Sm2PrivateKey::Sm2PrivateKey() : m_inverse(sm2_scalar_from_bytes(std::array<std::uint8_t, 1>{1})) {}

Sm2PrivateKey::Sm2PrivateKey(const ScalarElem& scalar, const Sm2PublicKey& point)
    : d(scalar), public_key(point), m_inverse_for(scalar), m_inverse(protocol::inverse_one_plus(scalar)) {}

Sm2PrivateKey::~Sm2PrivateKey() {
    detail::wipe(d);
    detail::wipe(m_inverse_for);
    detail::wipe(m_inverse);
}

// d is a public member, so the stored inverse is used only while d equals the value it was
// computed for. If d is changed from 5 to 6, m_inverse_for still holds 5, and the inverse of 7 is
// computed afresh instead of returning that of 6. The stored pair is left as it was.
ScalarElem Sm2PrivateKey::inverse_one_plus_d() const {
    if (sm2_scalar_equal(d, m_inverse_for)) return m_inverse;
    return protocol::inverse_one_plus(d);
}

tl::expected<Sm2KeyPair, Sm2ErrorKind> sm2_generate_keypair() {
    ScalarElem d = detail::draw_scalar(detail::ScalarBound::PrivateKey);
    // Held with Z = 1 so that writing the key out or hashing it into Z needs no inversion later.
    JacobianPoint p = sm2_point_normalize(sm2_mul_base(d));
    // This also catches a d·G at infinity: normalising has turned it into (0, 0, 1), which fails
    // the curve equation since b is not zero.
    if (!sm2_point_on_curve(p)) {
        detail::wipe(d);
        return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    }
    Sm2KeyPair pair{Sm2PublicKey{p}, Sm2PrivateKey{d, Sm2PublicKey{p}}};
    // The pair holds its own copy of d, wiped by its destructor; this local one has to be wiped
    // separately.
    detail::wipe(d);
    return pair;
}

tl::expected<Sm2Digest, Sm2ErrorKind> sm2_compute_za(std::span<const std::uint8_t> id, const Sm2PublicKey& key) {
    if (!sm2_point_on_curve(key.point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    // The point at infinity passes the point test and is hashed with coordinates of zero.
    auto z = protocol::compute_za(id, sm2_point_to_affine(key.point).value_or(AffinePoint{}), kMaxIdLength);
    // An ID of 8191 bytes has 65528 bits, which fits the two bytes of ENTL; 8192 bytes would be
    // 65536 bits, one more than they can hold.
    if (!z) return tl::unexpected(Sm2ErrorKind::IdTooLong);
    return *z;
}

std::vector<std::uint8_t> sm2_concat_za_message(std::span<const std::uint8_t> z, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out;
    out.reserve(z.size() + message.size());
    out.insert(out.end(), z.begin(), z.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

namespace {
std::span<const std::uint8_t> id_or_default(std::optional<std::span<const std::uint8_t>> id) {
    if (id) return *id;
    return {reinterpret_cast<const std::uint8_t*>(kSm2DefaultUserId.data()), kSm2DefaultUserId.size()};
}

tl::expected<Sm2Digest, Sm2ErrorKind> message_digest(const Sm2PublicKey& key,
                                                     std::optional<std::span<const std::uint8_t>> id,
                                                     std::span<const std::uint8_t> message) {
    auto z = sm2_compute_za(id_or_default(id), key);
    if (!z) return tl::unexpected(z.error());
    return protocol::message_digest(*z, message);
}

// A magnitude of any length without its leading zero bytes must fit in 32 bytes.
std::optional<ScalarElem> signature_number(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
    // Leading zeros are gone by now, so 33 bytes starting with 00 can pass while 33 bytes starting
    // with 01 are refused. A number made of zeros alone is empty here and goes on; verify_digest
    // has a ZeroValue verdict of its own.
    if (bytes.size() > 32) return std::nullopt;
    return sm2_scalar_from_bytes(bytes);
}
}  // namespace

tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign(const Sm2PrivateKey& key, std::optional<std::span<const std::uint8_t>> id,
                                                  std::span<const std::uint8_t> message) {
    auto e = message_digest(key.public_key, id, message);
    if (!e) return tl::unexpected(e.error());
    return sm2_sign_digest(key, *e);
}

tl::expected<Sm2Signature, Sm2ErrorKind> sm2_sign_digest(const Sm2PrivateKey& key, std::span<const std::uint8_t> digest) {
    if (digest.size() != 32) return tl::unexpected(Sm2ErrorKind::DigestLength);
    // Outside [1, n − 2] either d·G is meaningless or 1 + d has no inverse and every s would be zero.
    if (!detail::private_scalar_in_range(key.d)) return tl::unexpected(Sm2ErrorKind::InvalidPrivateKey);
    ScalarElem w = key.inverse_one_plus_d();
    auto values = protocol::sign_digest(key.d, w, digest.first<32>(), random_source());
    detail::wipe(w);
    // w is wiped before this test so that it is cleared on both outcomes. The call must not
    // return, since values is read right below.
    if (!values) detail::random_source_failed();
    Sm2Signature sig;
    sig.r = sm2_scalar_to_array(values->r);
    sig.s = sm2_scalar_to_array(values->s);
    return sig;
}

tl::expected<void, Sm2ErrorKind> sm2_verify(const Sm2PublicKey& key, std::optional<std::span<const std::uint8_t>> id,
                                            std::span<const std::uint8_t> message, std::span<const std::uint8_t> r,
                                            std::span<const std::uint8_t> s) {
    // Hashing also runs the curve test on the key, which sm2_verify_digest does not repeat.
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
    switch (protocol::verify_digest(key.point, digest.first<32>(), *r, *s)) {
        case protocol::Verdict::Valid: return {};
        case protocol::Verdict::ZeroValue: return tl::unexpected(Sm2ErrorKind::ZeroSignature);
        // Under a key at infinity t·P vanishes, and anyone can make an s·G that passes.
        case protocol::Verdict::KeyAtInfinity: return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
        case protocol::Verdict::OutOfRange:
        case protocol::Verdict::ZeroSum:
        case protocol::Verdict::SumAtInfinity:
        case protocol::Verdict::Mismatch: break;
    }
    return tl::unexpected(Sm2ErrorKind::InvalidSignatureDigest);
}

}  // namespace talv::crypto
