#pragma once
// Callbacks told that something happened, each until its handle goes: the change notice of a value
// that is read rather than awaited. Any thread may subscribe, notify and drop a handle; nothing is
// spent while nobody notifies. A callback runs on the notifying thread, outside every lock of the
// notifier, and must only hand the news on (wake a waiter); one that is running while its handle
// goes may finish that once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace talv::async {

class Notices {
    struct State;

public:
    // Unsubscribes when it goes.
    class Handle {
    public:
        Handle() = default;
        Handle(Handle&& other) noexcept;
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { reset(); }
        void reset();

    private:
        friend class Notices;
        Handle(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    [[nodiscard]] Handle subscribe(std::function<void()> notice);
    // Runs every callback subscribed now.
    void notify() const;

private:
    struct State {
        std::mutex mutex;
        std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> notices;
        std::uint64_t next = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace talv::async
