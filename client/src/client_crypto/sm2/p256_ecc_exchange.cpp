/*
 * Runs both sides of an SM2 key agreement over a context that the steps read and update. Creation
 * fixes the two identity hashes; the initiator then draws its ephemeral pair and later finishes,
 * while the responder does both in one step and checks the last confirmation afterwards. Both
 * sides compute the same shared point by different routes and derive the key and the confirmations
 * from it. The results agree because the hashed data puts the initiator's values before the
 * responder's, whichever side is computing.
 */
#include "client_crypto/sm2/p256_ecc_exchange.hpp"

#include "client_crypto/sm2/p256_ecc_detail.hpp"
#include "client_crypto/sm2/sm2_util.hpp"
#include "crypto/sm3.hpp"

namespace talv::crypto {

Sm2ExchangeContext::~Sm2ExchangeContext() {
    if (ephemeral_scalar) detail::wipe(*ephemeral_scalar);
}

tl::expected<Sm2ExchangeContext, Sm2ErrorKind> sm2_exchange_new(std::size_t klen,
                                                                std::optional<std::span<const std::uint8_t>> own_id,
                                                                const Sm2PublicKey& own_public_key,
                                                                const Sm2PrivateKey& own_private_key,
                                                                std::optional<std::span<const std::uint8_t>> peer_id,
                                                                const Sm2PublicKey& peer_public_key) {
    const std::span<const std::uint8_t> default_id(reinterpret_cast<const std::uint8_t*>(kSm2DefaultUserId.data()),
                                                   kSm2DefaultUserId.size());
    // Only an absent ID is replaced by the default; an ID that is present but empty is passed on
    // as it is.
    auto own_z = sm2_compute_za(own_id.value_or(default_id), own_public_key);
    if (!own_z) return tl::unexpected(own_z.error());
    // A peer key at infinity drops out of the shared point, which then proves nothing about the peer.
    if (sm2_point_is_infinity(peer_public_key.point)) return tl::unexpected(Sm2ErrorKind::InvalidPublicKey);
    auto peer_z = sm2_compute_za(peer_id.value_or(default_id), peer_public_key);
    if (!peer_z) return tl::unexpected(peer_z.error());
    Sm2ExchangeContext ctx;
    ctx.own_z = *own_z;
    ctx.peer_z = *peer_z;
    ctx.klen = klen;
    ctx.own_private_key = own_private_key;
    ctx.peer_public_key = peer_public_key;
    return ctx;
}

tl::expected<std::pair<Sm2ExchangeContext, Sm2ExchangeContext>, Sm2ErrorKind> sm2_exchange_new_pair(
    std::size_t klen, std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b) {
    auto a = sm2_generate_keypair();
    if (!a) return tl::unexpected(a.error());
    auto b = sm2_generate_keypair();
    if (!b) return tl::unexpected(b.error());
    // The contexts mirror each other: what is own ID and key in one is the peer's in the other.
    auto ctx_a = sm2_exchange_new(klen, id_a, a->public_key, a->private_key, id_b, b->public_key);
    if (!ctx_a) return tl::unexpected(ctx_a.error());
    auto ctx_b = sm2_exchange_new(klen, id_b, b->public_key, b->private_key, id_a, a->public_key);
    if (!ctx_b) return tl::unexpected(ctx_b.error());
    // The context declares a destructor and so has no implicit move operations: these moves copy,
    // and the local contexts wipe their own scalars when they go.
    return std::pair<Sm2ExchangeContext, Sm2ExchangeContext>(std::move(*ctx_a), std::move(*ctx_b));
}

JacobianPoint sm2_exchange_ephemeral(Sm2ExchangeContext& ctx) {
    ScalarElem r = detail::draw_scalar(detail::ScalarBound::Nonce);
    JacobianPoint big_r = sm2_point_normalize(sm2_mul_base(r));
    // A second call replaces the pair, so an exchange begun with the earlier point can no longer
    // be finished from this context.
    if (ctx.ephemeral_scalar) detail::wipe(*ctx.ephemeral_scalar);
    ctx.ephemeral_scalar = r;
    ctx.ephemeral_point = big_r;
    detail::wipe(r);
    return big_r;
}

ScalarElem sm2_exchange_x_bar(const JacobianPoint& p) {
    const ScalarElem x = sm2_scalar_from_bytes(sm2_point_affine_bytes(p).x);
    // Limbs run from the lowest, so v[0] and v[1] hold bits 0 to 127 and bit 63 of v[1] is bit 127
    // of x. That bit comes out set and the upper limbs are dropped: x = 5 gives v[0] = 5 and v[1]
    // = 0x8000000000000000, which is 2^127 + 5. The result stays below 2^128 and therefore below
    // n.
    return ScalarElem{{x.v[0], (x.v[1] & 0x7FFFFFFFFFFFFFFFull) | 0x8000000000000000ull, 0, 0}};
}

namespace {

// A peer's ephemeral point must be a finite point of the curve: at infinity x̄ means nothing and the
// shared point would not depend on the peer's ephemeral secret.
bool usable_peer_point(const JacobianPoint& p) { return sm2_point_on_curve(p) && !sm2_point_is_infinity(p); }

// t·(P + x̄·R) with t = (d + x̄_own·r) mod n.
JacobianPoint shared_point(const Sm2ExchangeContext& ctx, const ScalarElem& r, const JacobianPoint& own_r,
                           const JacobianPoint& peer_r) {
    // Both sides meet because P + x̄·R of one party equals its own t times G: P_B + x̄_B·R_B =
    // (d_B + x̄_B·r_B)·G = t_B·G. A therefore gets t_A·t_B·G, and B gets the same product from A's
    // points.
    ScalarElem t = sm2_scalar_add(ctx.own_private_key.d, sm2_scalar_mul(sm2_exchange_x_bar(own_r), r));
    JacobianPoint sum = sm2_point_add(ctx.peer_public_key.point, sm2_mul_point(peer_r, sm2_exchange_x_bar(peer_r)));
    // A t of zero, or a sum at infinity, makes the result infinity, so both callers test for it
    // before they hash the coordinates.
    JacobianPoint out = sm2_mul_point(sum, t);
    detail::wipe(t);
    return out;
}

// Holds references only, so the digests and points must outlive it. The a members are the
// initiator's and the b members the responder's, which means each caller has to place its own and
// its peer's values by role.
struct Transcript {
    const Sm2Digest& za;
    const Sm2Digest& zb;
    const JacobianPoint& ra;
    const JacobianPoint& rb;
};

// inner = SM3(xS ‖ Z_A ‖ Z_B ‖ x1 ‖ y1 ‖ x2 ‖ y2); the confirmation is SM3(prefix ‖ yS ‖ inner).
Sm2Digest confirmation(std::uint8_t prefix, const AffineBytes& s, const Transcript& t) {
    const AffineBytes a = sm2_point_affine_bytes(t.ra);
    const AffineBytes b = sm2_point_affine_bytes(t.rb);
    ::crypto::Sm3Hasher inner;
    inner.update(s.x);
    inner.update(t.za);
    inner.update(t.zb);
    inner.update(a.x);
    inner.update(a.y);
    inner.update(b.x);
    inner.update(b.y);
    const auto inner_digest = inner.finalize();
    ::crypto::Sm3Hasher outer;
    // The prefix keeps the two directions apart: 0x02 marks the responder's confirmation and 0x03
    // the initiator's, so one cannot be sent back as the other.
    outer.update(std::span<const std::uint8_t>(&prefix, 1));
    outer.update(s.y);
    outer.update(inner_digest);
    return outer.finalize();
}

codec::SecureBytes derive_key(const AffineBytes& s, const Transcript& t, std::size_t klen) {
    codec::SecureBytes z;
    // Four parts of 32 bytes fill the 128 exactly, so the buffer does not grow and move while the
    // secret coordinates are copied in. The ephemeral points are not hashed here; they reach the
    // key through the shared point.
    z.reserve(128);
    z.insert(z.end(), s.x.begin(), s.x.end());
    z.insert(z.end(), s.y.begin(), s.y.end());
    z.insert(z.end(), t.za.begin(), t.za.end());
    z.insert(z.end(), t.zb.begin(), t.zb.end());
    std::vector<std::uint8_t> k = sm2_kdf(z, klen);
    codec::SecureBytes out(k.begin(), k.end());
    std::fill(k.begin(), k.end(), 0);
    return out;
}

}  // namespace

tl::expected<Sm2ExchangeResponse, Sm2ErrorKind> sm2_exchange_respond(Sm2ExchangeContext& ctx,
                                                                     const JacobianPoint& peer_ephemeral) {
    // Tested before anything is drawn or stored, so a refused point leaves the context as it was.
    if (!usable_peer_point(peer_ephemeral)) return tl::unexpected(Sm2ErrorKind::CheckPoint);
    ScalarElem r = detail::draw_scalar(detail::ScalarBound::Nonce);
    JacobianPoint rb = sm2_point_normalize(sm2_mul_base(r));
    if (ctx.ephemeral_scalar) detail::wipe(*ctx.ephemeral_scalar);
    ctx.ephemeral_scalar = r;
    ctx.ephemeral_point = rb;
    JacobianPoint v = shared_point(ctx, r, rb, peer_ephemeral);
    detail::wipe(r);
    if (sm2_point_is_infinity(v)) return tl::unexpected(Sm2ErrorKind::InfinitePoint);
    v = sm2_point_normalize(v);
    // Kept because sm2_exchange_check needs the point again to recompute S_A.
    ctx.shared_point = v;
    // The peer is the initiator here, so its Z value and ephemeral point go first.
    const Transcript t{ctx.peer_z, ctx.own_z, peer_ephemeral, rb};
    const AffineBytes s = sm2_point_affine_bytes(v);
    ctx.key = derive_key(s, t, ctx.klen);
    return Sm2ExchangeResponse{rb, confirmation(0x02, s, t)};
}

tl::expected<Sm2Digest, Sm2ErrorKind> sm2_exchange_finish(Sm2ExchangeContext& ctx, const JacobianPoint& peer_ephemeral,
                                                          std::span<const std::uint8_t, 32> peer_confirmation) {
    if (!usable_peer_point(peer_ephemeral)) return tl::unexpected(Sm2ErrorKind::CheckPoint);
    if (!ctx.ephemeral_point || !ctx.ephemeral_scalar) return tl::unexpected(Sm2ErrorKind::InvalidSecretKey);
    JacobianPoint u = shared_point(ctx, *ctx.ephemeral_scalar, *ctx.ephemeral_point, peer_ephemeral);
    if (sm2_point_is_infinity(u)) return tl::unexpected(Sm2ErrorKind::InfinitePoint);
    // This side is the initiator, so its own values go first; swapping them would give another key
    // and a mismatch.
    const Transcript t{ctx.own_z, ctx.peer_z, *ctx.ephemeral_point, peer_ephemeral};
    AffineBytes s = sm2_point_affine_bytes(u);
    ctx.key = derive_key(s, t, ctx.klen);
    // Recomputes S_B from this side's own values; a match shows that the responder reached the
    // same point over the same identities and ephemeral points.
    const Sm2Digest s1 = confirmation(0x02, s, t);
    if (!detail::equal_constant_time(s1, peer_confirmation)) {
        detail::wipe(s);
        return tl::unexpected(Sm2ErrorKind::HashMismatch);
    }
    const Sm2Digest sa = confirmation(0x03, s, t);
    detail::wipe(s);
    return sa;
}

tl::expected<bool, Sm2ErrorKind> sm2_exchange_check(Sm2ExchangeContext& ctx,
                                                    std::span<const std::uint8_t, 32> peer_confirmation,
                                                    const JacobianPoint& peer_ephemeral) {
    if (!ctx.ephemeral_point || !ctx.shared_point) return tl::unexpected(Sm2ErrorKind::InvalidSecretKey);
    // The context does not keep R_A, so the caller must pass the same point it gave to
    // sm2_exchange_respond; another one makes the check come out false.
    const Transcript t{ctx.peer_z, ctx.own_z, peer_ephemeral, *ctx.ephemeral_point};
    AffineBytes s = sm2_point_affine_bytes(*ctx.shared_point);
    const Sm2Digest s2 = confirmation(0x03, s, t);
    detail::wipe(s);
    // A wrong confirmation is the value false, not an error; the error is kept for a call made too
    // early.
    return detail::equal_constant_time(s2, peer_confirmation);
}

}  // namespace talv::crypto
