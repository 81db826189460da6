#pragma once
// The key derivation function of SM2 encryption: the first klen bytes of H1 ‖ H2 ‖ …, where
// Hi = SM3(Z ‖ i) with i a 32-bit big-endian counter from 1.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/sm3.hpp"

namespace crypto {

// klen bytes from a state that has absorbed Z (only read). From 128 bytes on the counters are spread
// over the work pool; the bytes are the same either way. klen must stay below (2^32 − 1)·32.
std::vector<std::uint8_t> sm3_kdf(const Sm3Hasher& state, std::size_t klen);

}  // namespace crypto
