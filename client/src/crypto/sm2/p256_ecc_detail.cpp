#include "crypto/sm2/p256_ecc_detail.hpp"

#include <openssl/crypto.h>

#include "crypto/rng.hpp"

namespace talv::crypto::detail {

namespace core = ::crypto::sm2::core;

AffineBytes affine_bytes(const JacobianPoint& p) {
    AffineBytes out;
    core::Aff a{};
    // A point already held with Z = 1 needs no inversion (decoded keys, normalised points).
    if (core::fe_equal(p.z, core::fe_one())) {
        a = core::Aff{p.x, p.y};
        out.finite = true;
    } else {
        out.finite = core::jac_to_affine(p, a);
    }
    if (out.finite) {
        out.x = core::fe_to_bytes(a.x);
        out.y = core::fe_to_bytes(a.y);
    }
    return out;
}

namespace {
// n − 1 and n − 2 as plain limbs (n is odd, so only the lowest limb changes).
ScalarElem order_minus(std::uint64_t k) {
    ScalarElem v = core::kN;
    v.v[0] -= k;
    return v;
}

bool at_most(const ScalarElem& a, const ScalarElem& bound) {
    for (int i = 3; i >= 0; --i) {
        if (a.v[i] != bound.v[i]) return a.v[i] < bound.v[i];
    }
    return true;
}
}  // namespace

ScalarElem draw_scalar(ScalarBound bound) {
    const ScalarElem upper = order_minus(bound == ScalarBound::PrivateKey ? 2 : 1);
    Bytes32 bytes;
    ScalarElem k;
    for (;;) {
        random_fill(bytes);
        core::limbs_from_be(bytes, k.v);
        if (!core::sc_is_zero(k) && at_most(k, upper)) break;
    }
    core::wipe(bytes);
    return k;
}

bool private_scalar_in_range(const ScalarElem& d) { return !core::sc_is_zero(d) && at_most(d, order_minus(2)); }

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace talv::crypto::detail
