#pragma once
// The GUI on the main thread: the Qt application, the adapter around the update, the tray icon,
// and the message sources reading the tray and PIN channels on the shared runtime.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "gui/host.hpp"
#include "gui/pin_request_link.hpp"

namespace talv::tray {
class TrayPresenter;
}

namespace talv::gui {

// Everything `run_gui` sets up, without entering the event loop, so tests can drive it.
class GuiSession {
public:
    // Needs the runtime entered on this thread and a QApplication; fails with the executor error.
    static tl::expected<std::unique_ptr<GuiSession>, std::string> create(std::shared_ptr<LinkState> link,
                                                                        std::shared_ptr<AppState> app);
    ~GuiSession();

    GuiHost& host() { return *m_host; }
    // The tray icon once the tray thread has built its model; null before.
    tray::TrayPresenter* tray() const { return m_tray.get(); }
    // The update has ended the GUI (Quit).
    bool ended() const { return m_ended; }

private:
    GuiSession() = default;
    void pick_up_tray();

    std::unique_ptr<GuiHost> m_host;
    std::unique_ptr<tray::TrayPresenter> m_tray;
    std::unique_ptr<QObject> m_timer_owner;
    bool m_ended = false;
};

// Runs the GUI until Quit. Creates the Qt application when none exists (offscreen when the
// machine has no display). Fails when no runtime is entered on the calling thread, or when the
// display to connect to does not answer.
tl::expected<void, std::string> run_gui(std::shared_ptr<LinkState> link, std::shared_ptr<AppState> app);

}  // namespace talv::gui
