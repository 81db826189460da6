/*
 * Gives the SM2 operations their scalars, the stop on a failed random source and the comparison of
 * confirmation values. Drawing a scalar and testing a private key both defer to the protocol
 * layer, so the two agree on the bounds.
 */
#include "client_crypto/sm2/p256_ecc_detail.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "client_crypto/rng.hpp"
#include "crypto/sm2/protocol.hpp"

namespace talv::crypto::detail {

namespace protocol = ::crypto::sm2::protocol;

namespace {
protocol::ScalarRange range_of(ScalarBound bound) {
    return bound == ScalarBound::PrivateKey ? protocol::ScalarRange::PrivateKey : protocol::ScalarRange::Nonce;
}
}  // namespace

ScalarElem draw_scalar(ScalarBound bound) {
    auto k = protocol::draw_scalar(range_of(bound), random_source());
    if (!k) random_source_failed();
    const ScalarElem out = *k;
    // The optional still holds the scalar after the copy; the returned copy is the caller's to
    // wipe.
    detail::wipe(*k);
    return out;
}

bool private_scalar_in_range(const ScalarElem& d) { return protocol::in_range(d, protocol::ScalarRange::PrivateKey); }

void random_source_failed() {
    std::fputs("random generator failed\n", stderr);
    std::abort();
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must end here.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace talv::crypto::detail
