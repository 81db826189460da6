#include "gui/run_gui.hpp"

#include <atomic>
#include <cstdlib>

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <xcb/xcb.h>

#include "async/runtime.hpp"
#include "gui/display_check.hpp"
#include "gui/ukey_status.hpp"
#include "pin_dialog/verification.hpp"
#include "tray/notice_window.hpp"
#include "tray/tray_icon.hpp"

namespace talv::gui {
namespace {

namespace asio = boost::asio;

// Runs the work the update asks for on the shared runtime.
class RuntimeTasks : public GuiTasks {
public:
    RuntimeTasks(async::Runtime& runtime, std::shared_ptr<LinkState> link, std::shared_ptr<state::PinState> pins,
                 std::shared_ptr<AppState> app)
        : m_runtime(runtime), m_link(std::move(link)), m_pins(std::move(pins)), m_app(std::move(app)) {}

    void verify_pin(PinVerifier verifier, codec::SecretString pin,
                    std::function<void(tl::expected<codec::SecretString, std::string>)> done) override {
        // The verifier may block (key derivation, a round trip to the sidecar): the pool, never the GUI.
        // Counted, so a shutdown never waits for one whose answer a stopped runtime can no longer bring.
        m_runtime.post_blocking([verifier = std::move(verifier), pin = std::move(pin), done = std::move(done)]() mutable {
            done(pin_dialog::run_pin_verification(verifier, std::move(pin)));
        });
    }

    void run_pin_test(std::function<void(std::optional<std::string>)> done) override {
        asio::co_spawn(m_runtime.executor(), pin_dialog::ask_gui_for_pin(m_link, m_pins, m_app),
                       [done = std::move(done)](std::exception_ptr error, std::optional<std::string> result) {
                           if (error) result = "PIN 验证执行失败";
                           done(std::move(result));
                       });
    }

private:
    async::Runtime& m_runtime;
    std::shared_ptr<LinkState> m_link;
    std::shared_ptr<state::PinState> m_pins;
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
        // Its requester's leaving tells the GUI at once, so the window of a request nobody waits for
        // closes as the request ends.
        on_requester_gone(*request, [weak = std::weak_ptr<GuiPort>(port)] {
            if (auto alive = weak.lock()) alive->post(msg::RequesterLeft{});
        });
        slot->store(std::move(*request));
        // With the GUI gone nobody takes it: drop it so its guard hears "interrupted" now.
        if (!port->post(msg::PinRequested{})) (void)slot->take();
    }
}

// Each notice of the background tasks goes to `show` on the main thread while the GUI runs.
asio::awaitable<void> notice_stream(std::shared_ptr<GuiPort> port, std::function<void(const utils::UserNotice&)> show,
                                    utils::NoticeReceiver notices) {
    for (;;) {
        auto notice = co_await notices.receive();
        if (!notice) co_return;
        if (!port->run([show, notice = std::move(*notice)] { show(notice); })) co_return;
    }
}

// The toolkit's X connection; none on another platform.
xcb_connection_t* toolkit_x_connection() {
#if QT_CONFIG(xcb)
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) return x11->connection();
#endif
    return nullptr;
}

// The toolkit's X plugin ends the process (exit code 1) as soon as it finds its connection to the
// display broken, and it says so on the main thread just before. That message passes through this
// handler first: with the connection in error, the GUI lets go of its requests and the client
// ends through its shutdown instead, from inside the handler, never returning to the plugin.
class DisplayLossWatch {
public:
    DisplayLossWatch(GuiSession& session, std::function<void()> lost)
        : m_connection(toolkit_x_connection()), m_session(session), m_lost(std::move(lost)) {
        if (m_connection == nullptr || !m_lost) return;
        s_current.store(this);
        m_previous = qInstallMessageHandler(&DisplayLossWatch::handle);
    }
    ~DisplayLossWatch() {
        if (s_current.load() != this) return;
        qInstallMessageHandler(m_previous);
        s_current.store(nullptr);
    }
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        DisplayLossWatch* watch = s_current.load();
        if (watch == nullptr) return;
        if (watch->m_previous) watch->m_previous(type, context, text);
        if (QThread::currentThread() != qApp->thread() || xcb_connection_has_error(watch->m_connection) == 0) return;
        if (watch->m_ending) return;
        watch->m_ending = true;
        watch->m_session.host().lose_display();
        watch->m_lost();
    }

    static inline std::atomic<DisplayLossWatch*> s_current{nullptr};
    xcb_connection_t* m_connection;
    GuiSession& m_session;
    std::function<void()> m_lost;
    QtMessageHandler m_previous = nullptr;
    bool m_ending = false;
};

}  // namespace

tl::expected<std::unique_ptr<GuiSession>, std::string> GuiSession::create(startup::GuiStart start,
                                                                         std::optional<tray::TrayModel> tray) {
    async::Runtime* runtime = async::Runtime::current();
    if (runtime == nullptr)
        return tl::unexpected(
            fmt::format("SharedExecutor 必须在异步运行时上下文中初始化: {}", "当前线程没有进入运行时"));

    std::unique_ptr<GuiSession> session(new GuiSession());
    const auto link = start.link;
    auto tasks =
        std::make_shared<RuntimeTasks>(*runtime, std::move(start.link), std::move(start.pins), std::move(start.app));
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
    if (link) session->m_ukey_status = std::make_unique<UkeyStatusFeed>(link, port);
    if (start.notices) {
        // Runs only while the host lives, so while the session does.
        auto show = [self](const utils::UserNotice& notice) {
            if (QDialog* window = tray::show_notice(notice, self->m_tray.get())) self->m_notice_windows.emplace_back(window);
        };
        asio::co_spawn(runtime->executor(), notice_stream(port, std::move(show), std::move(start.notices)), asio::detached);
    }
    return session;
}

GuiSession::~GuiSession() {
    m_ukey_status.reset();
    m_tray.reset();
    m_host.reset();
    for (const auto& window : m_notice_windows) delete window.data();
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

    auto display_lost = std::move(start.display_lost);
    auto session = GuiSession::create(std::move(start), std::move(tray));
    if (!session) return tl::unexpected(session.error());
    {
        DisplayLossWatch watch(**session, std::move(display_lost));
        QApplication::exec();
    }
    session->reset();
    return {};
}

}  // namespace talv::gui
