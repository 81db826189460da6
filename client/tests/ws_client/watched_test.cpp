// What a watched value of the link promises whoever subscribes to its changes: told after each
// write, with the written value readable from the notice, and never once the handle has gone,
// while other threads keep writing.

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "services/ws_client/link_state.hpp"
#include "testing/observers.hpp"

namespace {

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
    const auto subscribe = [&](std::function<void()> observer) {
        auto handle = std::make_shared<talv::async::Notices::Handle>(value.on_change(std::move(observer)));
        return std::function<void()>([handle] { handle->reset(); });
    };
    EXPECT_EQ(talv::test::calls_after_their_handle_went(subscribe, [&] { value.modify([](int& v) { ++v; }); }), 0);
}

}  // namespace
