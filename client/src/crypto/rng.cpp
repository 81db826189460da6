/*
 * Fills buffers from OpenSSL unless the current thread has a substitute installed; the scopes form
 * a per-thread stack linked by m_previous, so they must be destroyed in reverse order, on the
 * thread that made them.
 */
#include "crypto/rng.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace talv::crypto {

namespace {
thread_local ScopedRandomSource* t_source = nullptr;
// Points into the innermost scope object, which therefore must outlive its use here.
thread_local const RandomFill* t_fill = nullptr;
}  // namespace

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (t_fill != nullptr) {
        (*t_fill)(out);
        return;
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("random generator failed\n", stderr);
        std::abort();
    }
}

ScopedRandomSource::ScopedRandomSource(RandomFill fill) : m_fill(std::move(fill)), m_previous(t_source) {
    t_source = this;
    t_fill = &m_fill;
}

ScopedRandomSource::~ScopedRandomSource() {
    t_source = m_previous;
    t_fill = m_previous != nullptr ? &m_previous->m_fill : nullptr;
}

}  // namespace talv::crypto
