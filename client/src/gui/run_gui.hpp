#pragma once
// The GUI on the main thread: the Qt application, the adapter around the update, the tray icon,
// and the message sources reading the tray and PIN channels on the shared runtime.

#include <memory>
#include <string>
#include <vector>

#include <QPointer>

#include <tl/expected.hpp>

#include "gui/host.hpp"
#include "gui/pin_request_link.hpp"

#include "startup/hooks.hpp"
#include "tray/tray.hpp"

class QDialog;

namespace talv::tray {
class TrayPresenter;
}

namespace talv::gui {

class UkeyStatusFeed;

// Everything `run_gui` sets up, without entering the event loop, so tests can drive it.
class GuiSession {
public:
    // Needs the runtime entered on this thread and a QApplication; fails with the executor error.
    // The tray icon shows `tray`'s model; none leaves the GUI without an icon.
    static tl::expected<std::unique_ptr<GuiSession>, std::string> create(startup::GuiStart start,
                                                                        std::optional<tray::TrayModel> tray);
    ~GuiSession();

    GuiHost& host() { return *m_host; }
    // The tray icon; null without a tray model.
    tray::TrayPresenter* tray() const { return m_tray.get(); }
    // The update has ended the GUI (Quit).
    bool ended() const { return m_ended; }

private:
    GuiSession() = default;

    // Shared with the PIN request stream, which may outlive the session by one request.
    std::shared_ptr<PendingPinSlot> m_pin_slot;
    std::unique_ptr<GuiHost> m_host;
    std::unique_ptr<tray::TrayPresenter> m_tray;
    std::unique_ptr<UkeyStatusFeed> m_ukey_status;
    // The notices' windows the person has not closed yet.
    std::vector<QPointer<QDialog>> m_notice_windows;
    bool m_ended = false;
};

// Runs the GUI until Quit. Creates the Qt application when none exists (offscreen when the
// machine has no display). Fails when no runtime is entered on the calling thread, or when the
// display to connect to does not answer.
tl::expected<void, std::string> run_gui(startup::GuiStart start, std::optional<tray::TrayModel> tray);

}  // namespace talv::gui
