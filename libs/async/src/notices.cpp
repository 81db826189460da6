#include "async/notices.hpp"

#include <utility>
#include <vector>

namespace talv::async {

Notices::Handle::Handle(Handle&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

Notices::Handle& Notices::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void Notices::Handle::reset() {
    if (auto state = std::exchange(m_state, {}).lock()) {
        std::lock_guard lock(state->mutex);
        state->notices.erase(m_id);
    }
}

Notices::Handle Notices::subscribe(std::function<void()> notice) {
    std::lock_guard lock(m_state->mutex);
    const auto id = ++m_state->next;
    m_state->notices.emplace(id, std::make_shared<const std::function<void()>>(std::move(notice)));
    return Handle(m_state, id);
}

void Notices::notify() const {
    std::vector<std::shared_ptr<const std::function<void()>>> told;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->notices.empty()) return;
        told.reserve(m_state->notices.size());
        for (const auto& [id, notice] : m_state->notices) told.push_back(notice);
    }
    // Outside the lock: a callback may subscribe or drop a handle itself.
    for (const auto& notice : told) (*notice)();
}

}  // namespace talv::async
