// What a watched value of the link promises whoever subscribes to its changes: told after each
// write, with the written value readable from the notice, and never once the handle has gone,
// while other threads keep writing.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/ws_client/link_state.hpp"
#include "testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using talv::services::ws_client::Watched;

TEST(WatchedValue, EachWriteTellsTheObserverWhoReadsTheValueWritten) {
    Watched<int> value;
    std::vector<int> seen;
    const auto watching = value.on_change([&] { seen.push_back(value.read()); });
    value.replace(1);
    value.modify([](int& v) { v += 10; });
    EXPECT_EQ(seen, (std::vector<int>{1, 11}));
}

TEST(WatchedValue, NoObserverIsToldOnceItsHandleWentWhileOthersWrite) {
    Watched<int> value;
    std::atomic<bool> stop{false};
    std::atomic<int> late{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&] {
            while (!stop.load()) value.modify([](int& v) { ++v; });
        });
    }
    for (int round = 0; round < 300; ++round) {
        struct Observer {
            std::atomic<bool> gone{false};
            std::atomic<int> told{0};
        };
        auto observer = std::make_unique<Observer>();
        auto handle = value.on_change([&late, state = observer.get()] {
            if (state->gone.load()) ++late;
            ++state->told;
        });
        talv::test::wait_until([&] { return observer->told.load() > 0; }, 1s);
        handle.reset();
        observer->gone = true;
        observer.reset();
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
