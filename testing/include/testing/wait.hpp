#pragma once
// Waiting with a deadline for what a test can see (a file, a log line, a window, a state), instead
// of sleeping a fixed time for it.

#include <algorithm>
#include <chrono>
#include <thread>

namespace talv::test {

// Asks `ready` until it holds or `limit` has passed (a last look then), at 1 ms first and then
// less often, up to every 100 ms; whether it held.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause{1};
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(pause);
        pause = std::min(2 * pause, std::chrono::milliseconds(100));
    }
    return ready();
}

}  // namespace talv::test
