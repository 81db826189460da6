#pragma once
// Callbacks told that something happened, each until its handle goes: the change notice of a value
// that is read rather than awaited (the watch, the link's watched values and the stop signal all
// tell their observers through it). Any thread may subscribe, notify and drop a handle; nothing is
// spent while nobody notifies.
//
// What it promises:
// - A callback runs on the notifying thread, outside every lock of the notifier, so it may read
//   the value it is told about, subscribe, or drop a handle (its own too).
// - Once a handle's reset() or destructor has returned, its callback is never called again and no
//   call of it is running, so the callback may refer to anything its handle's owner holds. A call
//   running on another thread is waited for; one running on this thread (the callback dropping
//   its own handle) finishes after reset() returns.
// - Every callback subscribed when notify() begins is called once by it, unless its handle goes
//   first; two notifying threads may call one callback at the same time.
// A callback must only hand the news on (wake a waiter, set a flag): never block, and never take a
// lock that is held while one of the notifier's handles is dropped.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talv::async {

class Notices {
    struct State;
    struct Entry;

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
        // Unsubscribes now; see the promises above.
        void reset();

    private:
        friend class Notices;
        Handle(std::weak_ptr<State> state, std::shared_ptr<Entry> entry, std::uint64_t id)
            : m_state(std::move(state)), m_entry(std::move(entry)), m_id(id) {}
        std::weak_ptr<State> m_state;
        std::shared_ptr<Entry> m_entry;
        std::uint64_t m_id = 0;
    };

    [[nodiscard]] Handle subscribe(std::function<void()> notice);
    // Runs every callback subscribed now.
    void notify() const;

private:
    struct Entry {
        explicit Entry(std::function<void()> notice) : notice(std::move(notice)) {}
        const std::function<void()> notice;
        std::mutex mutex;
        std::condition_variable idle;
        bool subscribed = true;
        std::vector<std::thread::id> running;  // the threads calling it now
    };
    struct State {
        std::mutex mutex;
        std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
        std::uint64_t next = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace talv::async
