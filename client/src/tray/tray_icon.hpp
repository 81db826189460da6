#pragma once
// The visible tray icon and its menu, owned by the main thread; every click is posted into the
// tray thread's loop, which holds the tray's logic.

#include <memory>

#include <QObject>

#include "tray/tray.hpp"
#include "utils/user_notice.hpp"

class QMenu;
class QSystemTrayIcon;

namespace talv::tray {

class TrayPresenter : public QObject {
public:
    // Shows the icon when the desktop has a tray host; without one it logs a warning and the
    // client keeps running (quit then through SIGTERM/SIGINT).
    explicit TrayPresenter(TrayModel model, QObject* parent = nullptr);
    ~TrayPresenter() override;

    QMenu* menu() const { return m_menu.get(); }
    bool shown() const { return m_icon != nullptr; }
    // Shows `notice` as the icon's notification, until the person dismisses it; false when there is
    // no icon to show it from (no tray host) or the tray cannot show notifications.
    bool tell(const utils::UserNotice& notice);

private:
    TrayModel m_model;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
};

}  // namespace talv::tray
