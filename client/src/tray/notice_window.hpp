#pragma once
// A window of the client's own that says a notice to the person at the desk: where no tray host
// shows the tray's notifications, and for a start the client refuses, before any tray exists.

#include "utils/user_notice.hpp"

class QDialog;
class QWidget;

namespace talv::tray {

// The notice's title and text with 确定; the text can be selected and copied (Ctrl+A, Ctrl+C) to be
// passed on to an administrator. Not shown yet; the caller owns it.
QDialog* make_notice_window(const utils::UserNotice& notice, QWidget* parent = nullptr);

class TrayPresenter;

// While the GUI runs: as the tray icon's notification where `tray` can show one, else in a window
// of its own, which goes when the person closes it (main thread). The window, whose owner deletes
// it if it is still open when the GUI ends; none when the tray showed the notice.
QDialog* show_notice(const utils::UserNotice& notice, TrayPresenter* tray);

// Before the GUI runs: shows the window and returns once the person has closed it. Returns at once
// where nobody could see it (no display, or an offscreen platform chosen).
void show_notice_and_wait(const utils::UserNotice& notice);

}  // namespace talv::tray
