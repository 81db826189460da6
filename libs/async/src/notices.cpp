#include "async/notices.hpp"

#include <algorithm>
#include <utility>

namespace talv::async {

Notices::Handle::Handle(Handle&& other) noexcept
    : m_state(std::move(other.m_state)), m_entry(std::move(other.m_entry)), m_id(std::exchange(other.m_id, 0)) {}

Notices::Handle& Notices::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_entry = std::move(other.m_entry);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void Notices::Handle::reset() {
    const auto entry = std::exchange(m_entry, nullptr);
    if (!entry) return;
    if (auto state = std::exchange(m_state, {}).lock()) {
        std::lock_guard lock(state->mutex);
        state->entries.erase(m_id);
    }
    // A notify that took the entry before it left the map may be calling it: wait for that call,
    // unless it is this thread's own (the callback dropping its handle).
    std::unique_lock lock(entry->mutex);
    entry->subscribed = false;
    const auto self = std::this_thread::get_id();
    entry->idle.wait(lock, [&] {
        return std::all_of(entry->running.begin(), entry->running.end(), [&](std::thread::id id) { return id == self; });
    });
}

Notices::Handle Notices::subscribe(std::function<void()> notice) {
    auto entry = std::make_shared<Entry>(std::move(notice));
    std::lock_guard lock(m_state->mutex);
    const auto id = ++m_state->next;
    m_state->entries.emplace(id, entry);
    return Handle(m_state, std::move(entry), id);
}

void Notices::notify() const {
    std::vector<std::shared_ptr<Entry>> told;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->entries.empty()) return;
        told.reserve(m_state->entries.size());
        for (const auto& [id, entry] : m_state->entries) told.push_back(entry);
    }
    // Outside the notifier's lock: a callback may subscribe or drop a handle itself.
    const auto self = std::this_thread::get_id();
    for (const auto& entry : told) {
        {
            std::lock_guard lock(entry->mutex);
            if (!entry->subscribed) continue;
            entry->running.push_back(self);
        }
        // However the call ends, it no longer runs: a reset waiting for it goes on.
        struct Ran {
            Entry& entry;
            std::thread::id self;
            ~Ran() {
                std::lock_guard lock(entry.mutex);
                entry.running.erase(std::find(entry.running.begin(), entry.running.end(), self));
                if (!entry.subscribed) entry.idle.notify_all();
            }
        } ran{*entry, self};
        entry->notice();
    }
}

}  // namespace talv::async
