// Scalar draws, the Z value, and signing and verification of a digest.

#include <algorithm>
#include <array>

#include "crypto/sm2/protocol.hpp"
#include "declassify.hpp"

namespace crypto::sm2::protocol {

namespace {

// n − 1 and n − 2 as plain limbs (n is odd, so only the lowest limb changes).
core::Sc order_minus(std::uint64_t k) {
    core::Sc v = core::kN;
    v.v[0] -= k;
    return v;
}

// a ≤ bound, without a branch on the limbs (a may be a secret scalar): the borrow of bound − a, limb by
// limb, from the top bits alone. The overflow builtins are branches at -O0.
bool at_most(const core::Sc& a, const core::Sc& bound) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t x = bound.v[i], y = a.v[i];
        const std::uint64_t diff = x - y - borrow;
        borrow = ((~x & y) | (~(x ^ y) & diff)) >> 63;
    }
    return borrow == 0;
}

// a ‖ b ‖ Gx ‖ Gy, the same for every Z value.
const std::array<std::uint8_t, 128>& curve_block() {
    static const std::array<std::uint8_t, 128> block = [] {
        std::array<std::uint8_t, 128> out;
        const core::Aff g = core::generator();
        const core::Bytes32 parts[4] = {core::fe_to_bytes(core::fe_a()), core::fe_to_bytes(core::fe_b()),
                                        core::fe_to_bytes(g.x), core::fe_to_bytes(g.y)};
        for (int i = 0; i < 4; ++i) std::copy(parts[i].begin(), parts[i].end(), out.begin() + 32 * i);
        return out;
    }();
    return block;
}

// x in Montgomery form when it is below p (x1 ≡ r − e (mod n) has at most two such candidates).
bool candidate_x(const core::Sc& x, core::Fe& out) {
    core::Bytes32 bytes;
    core::limbs_to_be(x.v, bytes);
    return core::fe_from_bytes(bytes, out);
}

}  // namespace

bool in_range(const core::Sc& v, ScalarRange range) {
    const core::Sc upper = order_minus(range == ScalarRange::PrivateKey ? 2 : 1);
    return !core::sc_is_zero(v) & at_most(v, upper);
}

std::optional<core::Sc> draw_scalar(ScalarRange range, const RandomSource& source) {
    core::Bytes32 bytes;
    core::Sc k;
    for (;;) {
        if (!source(bytes)) {
            core::wipe(bytes);
            return std::nullopt;
        }
        core::limbs_from_be(bytes, k.v);
        // A draw out of range is thrown away: that it was tells nothing of the one kept.
        if (::crypto::detail::declassify(in_range(k, range))) break;
    }
    core::wipe(bytes);
    std::optional<core::Sc> out(k);
    core::wipe(k);
    return out;
}

core::Sc inverse_one_plus(const core::Sc& d) {
    core::Sc sum = core::sc_add(d, core::sc_one());
    const core::Sc w = core::sc_inv(sum);
    core::wipe(sum);
    return w;
}

namespace {
// ENTL ‖ ID ‖ a ‖ b ‖ Gx ‖ Gy absorbed.
Sm3Hasher za_prefix(std::span<const std::uint8_t> id) {
    const std::size_t bits = 8 * id.size();
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    Sm3Hasher h;
    h.update(entl);
    h.update(id);
    h.update(curve_block());
    return h;
}
}  // namespace

std::optional<Sm3Digest> compute_za(std::span<const std::uint8_t> id, const core::Aff& key, std::size_t max_id_length) {
    if (id.size() > max_id_length || id.size() > kMaxEntlIdLength) return std::nullopt;
    // Nearly every Z is made with the default ID, whose prefix fills two blocks: they are hashed once.
    static const Sm3Hasher default_prefix = za_prefix(
        std::span(reinterpret_cast<const std::uint8_t*>(kDefaultId.data()), kDefaultId.size()));
    const bool is_default = std::equal(id.begin(), id.end(), kDefaultId.begin(), kDefaultId.end());
    Sm3Hasher h = is_default ? default_prefix : za_prefix(id);
    h.update(core::fe_to_bytes(key.x));
    h.update(core::fe_to_bytes(key.y));
    return h.finalize();
}

Sm3Digest message_digest(const Sm3Digest& z, std::span<const std::uint8_t> message) {
    Sm3Hasher h;
    h.update(z);
    h.update(message);
    return h.finalize();
}

std::optional<SignatureValues> sign_digest(const core::Sc& d, const core::Sc& w, std::span<const std::uint8_t, 32> digest,
                                           const RandomSource& source) {
    const core::Sc e = core::sc_from_bytes_reduce(digest);
    for (;;) {
        auto k = draw_scalar(ScalarRange::Nonce, source);
        if (!k) return std::nullopt;
        core::Aff point;
        // k in [1, n − 1] never gives infinity; were it to, the nonce is simply not used.
        const bool finite = ::crypto::detail::declassify(core::jac_to_affine(core::mul_base(*k), point));
        core::Sc r = core::sc_add(e, core::sc_from_fe(point.x));
        // r is published with the signature; one of a nonce thrown away below tells only x1 of k·G.
        ::crypto::detail::declassify_value(r);
        // r + k = n is the same as r = n − k for r and k below n. That branch is on k, but it is taken
        // with probability 2⁻²⁵⁶ and then tells only that this nonce, never used, was n − r.
        if (!finite || core::sc_is_zero(r) || ::crypto::detail::declassify(core::sc_is_zero(core::sc_add(r, *k)))) {
            core::wipe(*k);
            continue;
        }
        core::Sc rd = core::sc_mul(r, d);
        core::Sc diff = core::sc_sub(*k, rd);
        core::Sc s = core::sc_mul(w, diff);
        // Published with r, or thrown away with its nonce when it is zero.
        ::crypto::detail::declassify_value(s);
        core::wipe(rd);
        core::wipe(diff);
        core::wipe(*k);
        if (core::sc_is_zero(s)) continue;
        return SignatureValues{r, s};
    }
}

Verdict verify_digest(const core::Jac& key, std::span<const std::uint8_t, 32> digest, const core::Sc& r,
                      const core::Sc& s) {
    if (core::sc_is_zero(r) || core::sc_is_zero(s)) return Verdict::ZeroValue;
    if (!core::sc_less_than_n(r) || !core::sc_less_than_n(s)) return Verdict::OutOfRange;
    const core::Sc t = core::sc_add(r, s);
    if (core::sc_is_zero(t)) return Verdict::ZeroSum;
    if (core::jac_is_infinity(key)) return Verdict::KeyAtInfinity;
    const core::Jac sum = core::mul_double_vartime(s, key, t);
    if (core::jac_is_infinity(sum)) return Verdict::SumAtInfinity;
    // R = e + x1 (mod n) equals r exactly when x1 ≡ r − e (mod n). x1 < p < 2n, so x1 is c = (r − e) mod n
    // or c + n; each candidate is checked as X = x·Z² without taking the point to affine form.
    const core::Fe zz = core::fe_sqr(sum.z);
    const core::Sc c = core::sc_sub(r, core::sc_from_bytes_reduce(digest));
    auto matches = [&](const core::Sc& x) {
        core::Fe candidate;
        return candidate_x(x, candidate) && core::fe_equal(sum.x, core::fe_mul(candidate, zz));
    };
    if (matches(c)) return Verdict::Valid;
    // c + n as a 256-bit number; a carry out of the top limb puts it past p
    core::Sc plus_n;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint64_t word;
        const bool c1 = __builtin_add_overflow(c.v[i], core::kN.v[i], &word);
        const bool c2 = __builtin_add_overflow(word, carry, &plus_n.v[i]);
        carry = static_cast<std::uint64_t>(c1 | c2);
    }
    return carry == 0 && matches(plus_n) ? Verdict::Valid : Verdict::Mismatch;
}

}  // namespace crypto::sm2::protocol
