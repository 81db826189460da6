#pragma once
// The random bytes of the client's cryptography: OpenSSL's generator (seeded by the operating system,
// one state per thread), with a per-thread substitute that tests install to fix nonces.

#include <cstdint>
#include <functional>
#include <span>

namespace talv::crypto {

// Fills `out` with cryptographically random bytes. The generator is expected never to fail; if it
// does, the process stops rather than hand out predictable keys or nonces.
void random_fill(std::span<std::uint8_t> out);

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// While it lives, random_fill on this thread draws from `fill` instead of the generator.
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
