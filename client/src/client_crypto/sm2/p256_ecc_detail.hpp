#pragma once
// Pieces shared by the SM2 operations of the client's engine; not part of its public face.

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/bytes.hpp"
#include "client_crypto/sm2/p256_ecc_point.hpp"

namespace talv::crypto::detail {

enum class ScalarBound { PrivateKey, Nonce };
// A uniform scalar in [1, n − 2] (private keys) or [1, n − 1] (nonces and ephemeral scalars): 32
// random bytes read big-endian, drawn again while out of range.
ScalarElem draw_scalar(ScalarBound bound);

// Whether 1 ≤ d ≤ n − 2: the private keys the engine accepts, so that 1 + d always has an inverse.
bool private_scalar_in_range(const ScalarElem& d);

// The client's random source stops the process rather than fail, so an engine step never reports
// that it failed; should one all the same, this stops the process too.
[[noreturn]] void random_source_failed();

// Byte-wise equality whose time depends on the length only.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites a secret value with zeros.
template <class T>
void wipe(T& value) {
    codec::secure_wipe(&value, sizeof(T));
}

}  // namespace talv::crypto::detail
