/*
 * Both ends of a PIN reply share one mutex-guarded state: the first answer sticks, later ones are
 * dropped, and liveness flags show when an end is gone.
 */
#include "gui/pin_request_link.hpp"

namespace talv::gui {

PinReplySender::~PinReplySender() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    m_state->sender_alive = false;
}

void PinReplySender::send(std::optional<std::string> value) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->answered) return;
    m_state->answered = true;
    m_state->value = std::move(value);
}

bool PinReplySender::receiver_gone() const {
    std::lock_guard lock(m_state->mutex);
    return !m_state->receiver_alive;
}

}  // namespace talv::gui
