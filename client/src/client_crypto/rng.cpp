/*
 * Serves random bytes through one shared callable that looks up the calling thread's substitute at
 * each draw. Each scope remembers the one before it, so scopes must end in the reverse order of
 * their creation, on the thread that made them.
 */
#include "client_crypto/rng.hpp"

#include <cstdio>
#include <cstdlib>

namespace talv::crypto {

namespace {
thread_local ScopedRandomSource* t_source = nullptr;
thread_local const RandomFill* t_fill = nullptr;
}  // namespace

const ::crypto::RandomSource& random_source() {
    static const ::crypto::RandomSource source = [](std::span<std::uint8_t> out) {
        if (t_fill != nullptr) {
            (*t_fill)(out);
            return true;
        }
        if (!::crypto::os_random()(out)) {
            std::fputs("random generator failed\n", stderr);
            std::abort();
        }
        return true;
    };
    return source;
}

ScopedRandomSource::ScopedRandomSource(RandomFill fill) : m_fill(std::move(fill)), m_previous(t_source) {
    t_source = this;
    t_fill = &m_fill;
}

ScopedRandomSource::~ScopedRandomSource() {
    t_source = m_previous;
    // Restores the outer scope's fill, or the system generator after the outermost.
    t_fill = m_previous != nullptr ? &m_previous->m_fill : nullptr;
}

}  // namespace talv::crypto
