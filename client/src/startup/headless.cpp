#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "startup/hooks.hpp"

namespace talv::startup {
namespace {

class HeadlessTray final : public TrayProxy {
public:
    explicit HeadlessTray(utils::TraySender sender) : m_sender(std::move(sender)) {}
    bool post_exit() override {
        m_sender = utils::TraySender();
        return true;
    }

private:
    utils::TraySender m_sender;
};

boost::asio::awaitable<void> wait_for_quit() {
    auto parked = utils::parked_tray_receiver();
    while (!parked) {
        // Start-up parks the receiver before the GUI runs; wait like the GUI's stream does.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        parked = utils::parked_tray_receiver();
    }
    while (true) {
        auto guard = co_await parked->lock();
        auto event = co_await guard->receive();
        if (!event || *event == utils::TrayEvent::Quit) co_return;
    }
}

}  // namespace

tl::expected<std::unique_ptr<TrayProxy>, std::string> start_headless_tray(utils::TraySender sender) {
    return std::make_unique<HeadlessTray>(std::move(sender));
}

tl::expected<void, std::string> run_headless_gui(std::shared_ptr<services::ws_client::LinkState>,
                                                 std::shared_ptr<utils::AppState>) {
    auto* runtime = async::Runtime::current();
    if (runtime == nullptr) return tl::unexpected(std::string("headless GUI 必须在运行时上下文中启动"));
    auto done = boost::asio::co_spawn(runtime->executor(), wait_for_quit(), boost::asio::use_future);
    done.get();
    return {};
}

ClientHooks headless_hooks() { return ClientHooks{start_headless_tray, run_headless_gui, {}}; }

}  // namespace talv::startup
