/*
 * Stands in for the tray and the GUI without a display: the proxy holds a tray sender, and the GUI
 * blocks its caller until a Quit event or until the last sender is gone.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "startup/hooks.hpp"

namespace talv::startup {
namespace {

class HeadlessTray final : public TrayProxy {
public:
    explicit HeadlessTray(utils::TraySender sender) : m_sender(std::move(sender)) {}
    bool post_exit() override {
        // Dropping this sender closes the channel once no other copy is left, which ends
        // wait_for_quit without a Quit event.
        m_sender = utils::TraySender();
        return true;
    }

private:
    utils::TraySender m_sender;
};

boost::asio::awaitable<void> wait_for_quit(utils::TrayReceiver events) {
    while (true) {
        auto event = co_await events.receive();
        if (!event || *event == utils::TrayEvent::Quit) co_return;
    }
}

}  // namespace

tl::expected<std::unique_ptr<TrayProxy>, std::string> start_headless_tray(utils::TraySender sender) {
    return std::make_unique<HeadlessTray>(std::move(sender));
}

tl::expected<void, std::string> run_headless_gui(GuiStart start) {
    auto* runtime = async::Runtime::current();
    if (runtime == nullptr) return tl::unexpected(std::string("headless GUI 必须在运行时上下文中启动"));
    auto done =
        boost::asio::co_spawn(runtime->executor(), wait_for_quit(std::move(start.tray_events)), boost::asio::use_future);
    // Blocks the calling thread, so another thread must be running the executor; an exception from
    // the coroutine is rethrown here.
    done.get();
    return {};
}

ClientHooks headless_hooks() { return ClientHooks{start_headless_tray, run_headless_gui, {}}; }

}  // namespace talv::startup
