#include "gui/run_gui.hpp"

#include <cstdlib>

#include <QApplication>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/runtime.hpp"
#include "gui/display_check.hpp"
#include "pin_dialog/verification.hpp"
#include "tray/tray_icon.hpp"

namespace talv::gui {
namespace {

namespace asio = boost::asio;

// Runs the work the update asks for on the shared runtime.
class RuntimeTasks : public GuiTasks {
public:
    RuntimeTasks(async::Runtime& runtime, std::shared_ptr<LinkState> link, std::shared_ptr<AppState> app)
        : m_runtime(runtime), m_link(std::move(link)), m_app(std::move(app)) {}

    void verify_pin(PinVerifier verifier, codec::SecretString pin,
                    std::function<void(tl::expected<codec::SecretString, std::string>)> done) override {
        // The verifier may block (key derivation, a round trip to the sidecar): the pool, never the GUI.
        asio::post(m_runtime.blocking_pool(), [verifier = std::move(verifier), pin = std::move(pin),
                                               done = std::move(done)]() mutable {
            done(pin_dialog::run_pin_verification(verifier, std::move(pin)));
        });
    }

    void run_pin_test(std::function<void(std::optional<std::string>)> done) override {
        asio::co_spawn(m_runtime.executor(), pin_dialog::ask_gui_for_pin(m_link, m_app),
                       [done = std::move(done)](std::exception_ptr error, std::optional<std::string> result) {
                           if (error) result = "PIN 验证执行失败";
                           done(std::move(result));
                       });
    }

private:
    async::Runtime& m_runtime;
    std::shared_ptr<LinkState> m_link;
    std::shared_ptr<AppState> m_app;
};

asio::awaitable<void> tray_event_stream(std::shared_ptr<GuiPort> port, utils::TrayReceiver events) {
    for (;;) {
        auto event = co_await events.receive();
        if (event == utils::TrayEvent::Wake) {
            if (!port->post(msg::TrayWake{})) co_return;
            continue;
        }
        // Quit, or the tray thread is gone: either way the GUI ends.
        port->post(msg::Quit{});
        co_return;
    }
}

asio::awaitable<void> pin_request_stream(std::shared_ptr<GuiPort> port, std::shared_ptr<PendingPinSlot> slot,
                                         utils::PinReceiver requests) {
    for (;;) {
        auto request = co_await requests.receive();
        if (!request) co_return;
        slot->store(std::move(*request));
        // With the GUI gone nobody takes it: drop it so its guard hears "interrupted" now.
        if (!port->post(msg::PinRequested{})) (void)slot->take();
    }
}

}  // namespace

tl::expected<std::unique_ptr<GuiSession>, std::string> GuiSession::create(startup::GuiStart start,
                                                                         std::optional<tray::TrayModel> tray) {
    async::Runtime* runtime = async::Runtime::current();
    if (runtime == nullptr)
        return tl::unexpected(
            fmt::format("SharedExecutor 必须在异步运行时上下文中初始化: {}", "当前线程没有进入运行时"));

    std::unique_ptr<GuiSession> session(new GuiSession());
    auto tasks = std::make_shared<RuntimeTasks>(*runtime, std::move(start.link), std::move(start.app));
    session->m_pin_slot = std::make_shared<PendingPinSlot>();
    session->m_host = std::make_unique<GuiHost>(new_gui_app(*session->m_pin_slot), std::move(tasks));
    GuiSession* self = session.get();
    session->m_host->on_exit([self] {
        self->m_ended = true;
        QCoreApplication::exit(0);
    });

    auto port = session->m_host->port();
    asio::co_spawn(runtime->executor(), tray_event_stream(port, std::move(start.tray_events)), asio::detached);
    asio::co_spawn(runtime->executor(), pin_request_stream(port, session->m_pin_slot, std::move(start.pin_requests)), asio::detached);
    if (tray) session->m_tray = std::make_unique<tray::TrayPresenter>(std::move(*tray));
    return session;
}

GuiSession::~GuiSession() {
    m_tray.reset();
    m_host.reset();
}

tl::expected<void, std::string> run_gui(startup::GuiStart start, std::optional<tray::TrayModel> tray) {
    std::unique_ptr<QApplication> owned;
    if (QCoreApplication::instance() == nullptr) {
        // Without any display the client still runs, windowless, on the offscreen platform.
        if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
            setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Held until the toolkit has its own connection, so the check's leaving cannot reset the server.
        auto display = check_display();
        if (!display) return tl::unexpected(display.error());
        static int argc = 1;
        static char name[] = "talv_client";
        static char* argv[] = {name, nullptr};
        owned = std::make_unique<QApplication>(argc, argv);
    }
    // The client lives in the tray: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    auto session = GuiSession::create(std::move(start), std::move(tray));
    if (!session) return tl::unexpected(session.error());
    QApplication::exec();
    session->reset();
    return {};
}

}  // namespace talv::gui
