#pragma once
// The promise every change notice of the project keeps, checked the same way for each: an observer
// is never called once its handle has gone, while other threads notify without pause.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

namespace talv::test {

// `subscribe(observer)` subscribes and returns what drops the subscription; `notify` tells every
// observer, from `threads` threads at once. Over `rounds` rounds an observer is subscribed, told at
// least once, dropped, and its state freed right away. How many calls came after a drop had
// returned (0 when the promise holds; under the sanitizers, such a call also touches freed state).
inline int calls_after_their_handle_went(
    const std::function<std::function<void()>(std::function<void()> observer)>& subscribe,
    const std::function<void()>& notify, int rounds = 300, int threads = 2) {
    std::atomic<bool> stop{false};
    std::atomic<int> late{0};
    std::vector<std::thread> notifying;
    for (int i = 0; i < threads; ++i) {
        notifying.emplace_back([&] {
            while (!stop.load()) notify();
        });
    }
    for (int round = 0; round < rounds; ++round) {
        struct Observed {
            std::atomic<bool> gone{false};
            std::atomic<int> calls{0};
        };
        auto observed = std::make_unique<Observed>();
        const auto drop = subscribe([&late, state = observed.get()] {
            if (state->gone.load()) ++late;
            ++state->calls;
        });
        wait_until([&] { return observed->calls.load() > 0; }, std::chrono::seconds(1));
        drop();
        observed->gone = true;
        observed.reset();
    }
    stop = true;
    for (auto& thread : notifying) thread.join();
    return late.load();
}

}  // namespace talv::test
