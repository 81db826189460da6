#pragma once
// The random bytes of the client's cryptography: the engine's random seam, with a per-thread
// substitute that tests install to fix nonces.

#include <cstdint>
#include <functional>
#include <span>

#include "crypto/random.hpp"

namespace talv::crypto {

// The source the client's operations hand to the engine: this thread's innermost ScopedRandomSource,
// else the operating system's generator. It never reports a failure: should the generator fail, the
// process stops rather than hand out predictable keys or nonces.
const ::crypto::RandomSource& random_source();

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// While it lives, random_source on this thread draws from `fill` instead of the generator.
// Scopes nest; the innermost wins. Meant for known-answer tests only.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomFill fill);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomFill m_fill;
    ScopedRandomSource* m_previous;
};

}  // namespace talv::crypto
