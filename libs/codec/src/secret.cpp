/*
 * Cuts and grows a text buffer, wiping the bytes it gives up, and compares strings without
 * stopping at the first difference.
 */
#include "codec/secret.hpp"

#include <algorithm>

namespace codec {

void WipingText::truncate(std::size_t size) noexcept {
    if (size >= m_text.size()) return;
    secure_wipe(m_text.data() + size, m_text.size() - size);
    m_text.resize(size);
}

void WipingText::make_room(std::size_t more) {
    if (m_text.size() + more <= m_text.capacity()) return;
    // Growth is done by hand because std::string would free its old buffer without wiping it.
    std::string larger;
    larger.reserve(std::max(2 * m_text.capacity(), m_text.size() + more));
    larger.append(m_text);
    wipe(m_text);
    m_text.swap(larger);
}

bool secrets_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differences are gathered over the full length, so the loop count does not show where the
    // strings diverge.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace codec
