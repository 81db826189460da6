#pragma once
// The token's random numbers (RandomGenerator, SKF_GenRandom).

#include <cstddef>
#include <cstdint>
#include <string>

#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// The most bytes one request may ask for; more is refused before anything is allocated.
inline constexpr std::uint64_t kMaxRandomLength = 1024 * 1024;

// Standard Base64 of `length` bytes from the token (the empty text for 0). A length above
// kMaxRandomLength is InvalidParameter "len 超过上限 1048576" without a call.
UkeyResult<std::string> gen_random(const RandomGenerator& table, DEVHANDLE device, std::uint64_t length);

}  // namespace vekta
