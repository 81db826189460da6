#pragma once
// Where every random byte of the library and of its callers comes from: a source that fills a span.
// Callers and tests hand in another source where an operation takes one.

#include <cstdint>
#include <functional>
#include <span>

namespace crypto {

// Fills the span with random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// OpenSSL's generator (seeded from the operating system), the default of every operation that draws;
// each thread takes its bytes a page at a time. Safe across fork: a child never repeats bytes of its
// parent.
const RandomSource& os_random();

}  // namespace crypto
