#pragma once
// A stand-in requester: builds a PIN request and watches what becomes of its reply.

#include <cassert>

#include "gui/pin_request_link.hpp"

namespace talv::gui::test {

enum class Outcome { Waiting, Pin, Cancelled, Dropped };

class Requester {
public:
    explicit Requester(PinRequestKind kind, PinVerifier verifier = nullptr)
        : m_state(std::make_shared<PinReplyState>()),
          m_request(PinRequest{std::move(kind), std::move(verifier), PinReplySender(m_state)}) {}

    PinRequest take_request() {
        assert(m_request);
        PinRequest r = std::move(*m_request);
        m_request.reset();
        return r;
    }

    Outcome outcome() const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->answered) return m_state->value ? Outcome::Pin : Outcome::Cancelled;
        return m_state->sender_alive ? Outcome::Waiting : Outcome::Dropped;
    }
    std::string pin() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value.value_or("");
    }
    void give_up() {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
    }

private:
    std::shared_ptr<PinReplyState> m_state;
    std::optional<PinRequest> m_request;
};

}  // namespace talv::gui::test
