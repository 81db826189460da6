/*
 * Feeds messages to the pure update on the main thread and turns the actions it returns into
 * operations on Qt windows. One dispatch forgets windows that are already gone, runs `update_app`,
 * carries out its actions in order, redraws the open windows and then calls the watcher. Window
 * reports and worker results come back as queued calls, so they start a dispatch of their own
 * instead of nesting in the running one. Worker callbacks hold the shared port, not the host, and
 * the port refuses them once it is closed.
 */
#include "gui/host.hpp"

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "gui/main_window.hpp"
#include "pin_dialog/pin_window.hpp"

namespace talv::gui {
namespace {

constexpr const char* kWindowTitle = "TALV 客户端";

// Centres on the part of the screen that panels leave free. For an area of 1920 x 1040 at the
// origin, whose centre Qt gives as (959, 519), an 800 x 600 window moves to (559, 219). The size
// must be settled before this call; without a screen the window stays where it is.
void centre_on_screen(QWidget* w) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
}

// What the PIN window `id` reports, as the update's message.
GuiMessage pin_window_message(WindowId id, pin_dialog::PinWindowReport report) {
    // The id is captured when the window is created, since a report does not name its window. The
    // update needs it to drop what a replaced window still had queued.
    return std::visit(
        [id](auto& r) -> GuiMessage {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, pin_dialog::report::PinEdited>) {
                return msg::PinInputChanged{std::move(r.text), id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::ConfirmEdited>) {
                return msg::ConfirmInputChanged{std::move(r.text), id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::FocusConfirm>) {
                return msg::FocusConfirmInput{id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::Confirm>) {
                return msg::ConfirmPressed{id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::Cancel>) {
                return msg::CancelPressed{id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::Closed>) {
                return msg::WindowClosed{id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::Destroyed>) {
                return msg::WindowDestroyed{id};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::KeyboardChanged>) {
                return msg::PinKeyboardChanged{id, r.has_keyboard};
            } else if constexpr (std::is_same_v<R, pin_dialog::report::KeyWhileQuiet>) {
                return msg::KeyWhileQuiet{id};
            } else {
                // A report type added without a branch above fails to compile here instead of
                // going out as a minimise.
                static_assert(std::is_same_v<R, pin_dialog::report::Minimised>);
                return msg::PinWindowMinimised{id};
            }
        },
        report);
}

}  // namespace

// The port is shared because worker callbacks keep a copy that may outlive the host.
GuiHost::GuiHost(GuiApp app, std::shared_ptr<GuiTasks> tasks)
    : m_app(std::move(app)), m_tasks(std::move(tasks)), m_port(std::make_shared<GuiPort>(this)) {}

// The lock is held until the call is queued, so `close` waits for a post under way and the host
// cannot go away between the null check and its use.
bool GuiPort::post(GuiMessage message) {
    std::lock_guard lock(m_mutex);
    if (m_host == nullptr) return false;
    GuiHost* host = m_host;
    // Qt drops the queued call if the host is destroyed before it runs.
    QMetaObject::invokeMethod(
        host, [host, m = std::move(message)]() mutable { host->dispatch(std::move(m)); }, Qt::QueuedConnection);
    // True means queued, not handled: the host may still be destroyed before the call runs.
    return true;
}

bool GuiPort::run(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    if (m_host == nullptr) return false;
    QMetaObject::invokeMethod(m_host, std::move(job), Qt::QueuedConnection);
    return true;
}

// Once this returns, no thread can reach the host through the port. Closing twice is harmless, as
// happens when the display is lost and the host is destroyed later.
void GuiPort::close() {
    std::lock_guard lock(m_mutex);
    m_host = nullptr;
}

GuiHost::~GuiHost() {
    // Closed before the windows go, so that no worker can queue a call into a host that is half
    // destroyed.
    m_port->close();
    // The windows have no parent, so the host deletes them itself. A null QPointer marks one that
    // Qt has already deleted.
    for (auto& [id, w] : m_main_windows)
        if (w) {
            w->allow_close();
            delete w.data();
        }
    for (auto& [id, w] : m_pin_windows)
        if (w) delete w.data();
}

void GuiHost::post(GuiMessage message) {
    QMetaObject::invokeMethod(
        this, [this, m = std::move(message)]() mutable { dispatch(std::move(m)); }, Qt::QueuedConnection);
}

// Every message ends up here, on the main thread. The update finishes before the first action
// runs, so the actions already see the new state in `m_app`.
void GuiHost::dispatch(GuiMessage message) {
    // A window closed by its own close button is gone already: forget it, or each one would leave
    // an entry behind for the client's whole life.
    if (auto* closed = std::get_if<msg::WindowClosed>(&message)) {
        // The id is in one map at most; erasing it from the other does nothing.
        m_main_windows.erase(closed->id);
        m_pin_windows.erase(closed->id);
    }
    // A window whose native window another program destroyed is a husk: it goes without a close.
    if (auto* destroyed = std::get_if<msg::WindowDestroyed>(&message)) {
        if (auto it = m_pin_windows.find(destroyed->id); it != m_pin_windows.end()) {
            // Freed when control is back in the event loop; the map forgets it now, so the redraw
            // below skips it.
            if (auto w = it->second) w->deleteLater();
            m_pin_windows.erase(it);
        }
    }
    // `closed` and `destroyed` point into `message` and must not be used after this move.
    GuiActions actions = update_app(m_app, std::move(message));
    for (auto& action : actions) run(std::move(action));
    refresh();
    if (m_on_update) m_on_update(m_app);
}

void GuiHost::lose_display() {
    // Results from workers are refused from here on; calls queued earlier still run.
    m_port->close();
    // This drops only the QPointers and destroys no window. It comes before the dispatch so that
    // actions naming an old window find none and do nothing.
    m_main_windows.clear();
    m_pin_windows.clear();
    dispatch(msg::DisplayLost{});
}

// Null for an unknown id and also for a known window that Qt has already deleted, so each caller
// checks the result.
QWidget* GuiHost::window(WindowId id) const {
    if (auto it = m_main_windows.find(id); it != m_main_windows.end()) return it->second.data();
    if (auto it = m_pin_windows.find(id); it != m_pin_windows.end()) return it->second.data();
    return nullptr;
}

void GuiHost::open_window(act::OpenWindow& a) {
    // Reports are queued, not dispatched on the spot: CloseWindow calls `close` in the middle of a
    // dispatch, and the WindowClosed this raises would otherwise re-enter the update before the
    // remaining actions ran.
    auto sink = [this](GuiMessage m) { post(std::move(m)); };
    QWidget* w = nullptr;
    if (a.kind == WindowKind::Main) {
        auto* main = new MainWindow(a.id, sink);
        main->resize(kMainWindowWidth, kMainWindowHeight);
        m_main_windows[a.id] = main;
        w = main;
    } else {
        auto* pin = new pin_dialog::PinWindow(
            [this, id = a.id](pin_dialog::PinWindowReport report) { post(pin_window_message(id, std::move(report))); });
        // A dialog: a title and a close button, no minimise or maximise button. Its level is always
        // on top from the start: changing it on a shown window would re-create the native window.
        pin->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                            Qt::WindowStaysOnTopHint);
        // Shown on top but without the keyboard, which the window manager is asked to leave where
        // it is too (a user time of 0): what the person types belongs to the program they use.
        pin->setAttribute(Qt::WA_ShowWithoutActivating);
        // Entered in the map before the `refresh` below, which reaches only windows found there.
        m_pin_windows[a.id] = pin;
        w = pin;
    }
    w->setWindowTitle(QString::fromUtf8(kWindowTitle));
    w->setAccessibleName(QString::fromUtf8(kWindowTitle));
    refresh();  // gives the PIN window its size before it is centred
    centre_on_screen(w);
    w->show();
    // Queued after `show`, so the update hears of the window once it exists and the rest of this
    // dispatch is done.
    if (a.opened) post(std::move(*a.opened));
}

void GuiHost::run(GuiAction action) {
    std::visit(
        [this](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, act::OpenWindow>) {
                open_window(a);
            } else if constexpr (std::is_same_v<A, act::CloseWindow>) {
                if (auto it = m_main_windows.find(a.id); it != m_main_windows.end()) {
                    if (auto w = it->second) {
                        // Without this the window's `closeEvent` would refuse the close and send
                        // CloseRequested instead.
                        w->allow_close();
                        w->close();
                    }
                    // Forgotten at once, so the redraw that ends this dispatch skips it. The
                    // WindowClosed it has queued later finds nothing to erase.
                    m_main_windows.erase(it);
                } else if (auto pit = m_pin_windows.find(a.id); pit != m_pin_windows.end()) {
                    if (auto w = pit->second) w->close();
                    m_pin_windows.erase(pit);
                }
            } else if constexpr (std::is_same_v<A, act::FocusWindow>) {
                if (QWidget* w = window(a.id)) {
                    // Out of the task bar if minimised, but a maximised window stays maximised.
                    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
                    w->show();
                    w->raise();
                    w->activateWindow();
                }
            } else if constexpr (std::is_same_v<A, act::RaiseWindow>) {
                if (QWidget* w = window(a.id)) {
                    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
                    w->show();
                    w->raise();
                }
            } else if constexpr (std::is_same_v<A, act::TakeKeyboardFromMainWindow>) {
                if (QWidget* w = window(a.id)) {
                    // Null when no window of this program is active, for instance while the person
                    // types in another one.
                    QWidget* active = QApplication::activeWindow();
                    // The null check on `active` matters: the QPointer of a deleted main window is
                    // null too and would compare equal to it.
                    const bool main_has_keyboard =
                        active && std::any_of(m_main_windows.begin(), m_main_windows.end(),
                                              [active](const auto& entry) { return entry.second == active; });
                    if (main_has_keyboard) {
                        w->activateWindow();
                    } else {
                        QApplication::alert(w);
                    }
                }
            } else if constexpr (std::is_same_v<A, act::AskForAttention>) {
                if (QWidget* w = window(a.id)) QApplication::alert(w);
            } else if constexpr (std::is_same_v<A, act::SetLevel>) {
                if (QWidget* w = window(a.id)) {
                    bool on_top = a.level == WindowLevel::AlwaysOnTop;
                    // Compared first because setting the flag re-creates the native window; a
                    // window already on the right level is only raised.
                    if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on_top) {
                        // Changing the flags hides a shown window; show it again on its level.
                        w->setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
                        w->show();
                    }
                    // On top, but the keyboard stays where it is.
                    w->raise();
                }
            } else if constexpr (std::is_same_v<A, act::FocusInput>) {
                QString id = QString::fromStdString(a.widget_id);
                // The action names an input but no window, so each open PIN window gets it.
                for (auto& [wid, w] : m_pin_windows)
                    if (w) w->focus_input(id);
            } else if constexpr (std::is_same_v<A, act::Exit>) {
                // Called in the middle of a dispatch, which still redraws and calls the watcher
                // afterwards, so the callback must not destroy the host on the spot.
                if (m_on_exit) m_on_exit();
            } else if constexpr (std::is_same_v<A, act::VerifyPin>) {
                RequestTag tag = a.tag;
                // The callback may run on any thread and after the host is gone, so it captures
                // the port and not `this`; a late result is then dropped. The tag goes back with
                // the result to name the request it belongs to.
                m_tasks->verify_pin(std::move(a.verifier), std::move(a.pin),
                                    [port = m_port, tag](tl::expected<codec::SecretString, std::string> result) {
                                        port->post(msg::PinVerified{tag, std::move(result)});
                                    });
            } else if constexpr (std::is_same_v<A, act::RunPinTest>) {
                m_tasks->run_pin_test([port = m_port](std::optional<std::string> error) {
                    port->post(msg::TestPinFinished{std::move(error)});
                });
            } else if constexpr (std::is_same_v<A, act::Delay>) {
                // With the host as context, the timer never fires once the host is destroyed.
                // Nothing else cancels a delay, so a message that can go stale needs its own mark,
                // as InputGuardEnded has in its guard number.
                QTimer::singleShot(a.after, this, [this, then = std::move(a.then)]() mutable {
                    dispatch(std::move(then));
                });
            }
        },
        action);
}

// Redraws from the whole state, with no record of what changed. What a window reports meanwhile is
// queued, so neither map changes under these loops.
void GuiHost::refresh() {
    for (auto& [id, w] : m_main_windows)
        if (w) w->refresh(m_app);
    for (auto& [id, w] : m_pin_windows)
        if (w) w->refresh(pin_window_view(m_app));
}

}  // namespace talv::gui
