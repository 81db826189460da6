#pragma once
// Pieces shared by the SM2 operations of the client's engine; not part of its public face.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/sm2/p256_ecc_point.hpp"

namespace talv::crypto::detail {

using Bytes32 = std::array<std::uint8_t, 32>;

// Affine coordinates as 32 big-endian bytes each; the point at infinity gives zeros and finite false.
struct AffineBytes {
    Bytes32 x{};
    Bytes32 y{};
    bool finite = false;
};
AffineBytes affine_bytes(const JacobianPoint& p);

enum class ScalarBound { PrivateKey, Nonce };
// A uniform scalar in [1, n − 2] (private keys) or [1, n − 1] (nonces and ephemeral scalars): 32
// random bytes read big-endian, drawn again while out of range.
ScalarElem draw_scalar(ScalarBound bound);

// Whether 1 ≤ d ≤ n − 2: the private keys the engine accepts, so that 1 + d always has an inverse.
bool private_scalar_in_range(const ScalarElem& d);

// Byte-wise equality whose time depends on the length only.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace talv::crypto::detail
