#pragma once
// Where every random byte of the library and of its callers comes from: a source that fills a span.
// The library's own source is OpenSSL's generator (per thread, seeded from the operating system);
// callers and tests hand in another one where an operation takes a source.

#include <cstdint>
#include <functional>
#include <span>

namespace crypto {

// Fills the span with random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's generator, the default of every operation that draws.
const RandomSource& os_random();

}  // namespace crypto
