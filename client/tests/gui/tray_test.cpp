// The tray thread's logic: which loop events reach the GUI, and the loop's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "tray/tray.hpp"

namespace talv::tray {
namespace {

using namespace std::chrono_literals;

TEST(TrayEvents, OnlyTheQuitItemReachesTheGuiAndExitStopsTheLoop) {
    // The channel's blocking send is completed by the runtime's threads.
    auto runtime = async::Runtime::create(1, 1);
    ASSERT_TRUE(runtime);
    auto [sender, receiver] = utils::make_tray_channel();

    struct Case {
        const char* name;
        TrayUserEvent event;
        ControlFlow flow;
        bool quit_sent;
    };
    const Case cases[] = {
        {"click on the icon", TrayIconEvent{TrayIconEventKind::Click}, ControlFlow::Wait, false},
        {"double click", TrayIconEvent{TrayIconEventKind::DoubleClick}, ControlFlow::Wait, false},
        {"title item", MenuEvent{"title"}, ControlFlow::Wait, false},
        {"quit item", MenuEvent{kQuitItemId}, ControlFlow::Wait, true},
        {"exit", ExitEvent{}, ControlFlow::Exit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_tray_event(c.event, kQuitItemId, sender), c.flow);
        auto got = receiver.try_receive();
        EXPECT_EQ(got.has_value(), c.quit_sent);
        if (got) {
            EXPECT_EQ(*got, utils::TrayEvent::Quit);
        }
    }

    // With the GUI gone the quit item is ignored quietly.
    utils::TrayReceiver gone = std::move(receiver);
    { utils::TrayReceiver drop = std::move(gone); }
    EXPECT_EQ(handle_tray_event(MenuEvent{kQuitItemId}, kQuitItemId, sender), ControlFlow::Wait);
}

TEST(TrayEvents, ProxyPostsUntilTheLoopHasEnded) {
    auto runtime = async::Runtime::create(1, 1);
    ASSERT_TRUE(runtime);
    auto [sender, receiver] = utils::make_tray_channel();
    auto model = start_tray(sender);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->id, kTrayId);
    EXPECT_EQ(model->tooltip, "TALV 客户端");
    const auto* proxy = &model->proxy;
    EXPECT_TRUE(proxy->post(TrayIconEvent{TrayIconEventKind::Click}));
    EXPECT_TRUE(proxy->post(ExitEvent{}));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (proxy->post(TrayIconEvent{TrayIconEventKind::PointerMove}) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(proxy->post(ExitEvent{}));

    auto menu = tray_menu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].text, "TALV 客户端");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].kind, TrayMenuItem::Kind::Separator);
    EXPECT_EQ(menu[2].kind, TrayMenuItem::Kind::Separator);
    EXPECT_EQ(menu[3].text, "退出应用");
    EXPECT_EQ(menu[3].id, kQuitItemId);
    EXPECT_TRUE(menu[3].enabled);

    auto icon = load_tray_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), QSize(64, 64));
}

// The tray thread ends early when the icon cannot be shown: its sender goes, and the GUI reads
// the closed channel as a quit.
TEST(TrayEvents, EndedLoopEndsTheThreadAndClosesTheChannel) {
    auto runtime = async::Runtime::create(1, 1);
    ASSERT_TRUE(runtime);
    auto [sender, receiver] = utils::make_tray_channel();
    auto model = start_tray(std::move(sender));
    ASSERT_TRUE(model);
    const auto* proxy = &model->proxy;
    proxy->end_loop();
    auto next = boost::asio::co_spawn((*runtime)->executor(), receiver.receive(), boost::asio::use_future);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(next.get());
    EXPECT_FALSE(proxy->post(ExitEvent{}));
}

}  // namespace
}  // namespace talv::tray
