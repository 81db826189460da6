/*
 * Shows the tray's model as a Qt menu and icon. The constructor builds the menu first and the icon
 * only if its image decodes and a tray host is present; user actions are then turned into events
 * for the tray thread. When no icon could be made, m_icon stays null and notices are declined.
 */
#include "tray/tray_icon.hpp"

#include <cstdio>

#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "logging/log.hpp"

namespace talv::tray {

TrayPresenter::TrayPresenter(TrayModel model, QObject* parent)
    : QObject(parent), m_model(std::move(model)), m_menu(std::make_unique<QMenu>()) {
    // Qt would otherwise merge the model's two neighbouring separators into one.
    m_menu->setSeparatorsCollapsible(false);
    for (const auto& item : m_model.menu) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(QString::fromStdString(item.text));
        action->setObjectName(QString::fromStdString(item.id));
        action->setEnabled(item.enabled);
        // The lambda owns copies of the proxy and id, so it does not depend on the loop's
        // variables; the copied proxy still reaches the same loop.
        TrayProxy proxy = m_model.proxy;
        std::string id = item.id;
        connect(action, &QAction::triggered, this, [proxy, id] { proxy.post(MenuEvent{id}); });
    }

    auto icon = load_tray_icon();
    if (!icon) {
        // Without its icon the tray ends, and with it the client, in order.
        std::fprintf(stderr, "托盘图标加载失败: %s\n", icon.error().c_str());
        m_model.proxy.end_loop();
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logging::logger("talv_client::tray::windows_backend")->warn("系统托盘不可用，客户端在后台继续运行");
        return;
    }
    m_icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(*icon)), this);
    m_icon->setObjectName(QString::fromStdString(m_model.id));
    m_icon->setToolTip(QString::fromStdString(m_model.tooltip));
    m_icon->setContextMenu(m_menu.get());
    TrayProxy proxy = m_model.proxy;
    connect(m_icon, &QSystemTrayIcon::activated, this, [proxy](QSystemTrayIcon::ActivationReason reason) {
        // Every reason other than a double click is posted as a click, a middle click included.
        TrayIconEventKind kind =
            reason == QSystemTrayIcon::DoubleClick ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
        proxy.post(TrayIconEvent{kind});
    });
    m_icon->show();
}

bool TrayPresenter::tell(const utils::UserNotice& notice) {
    if (m_icon == nullptr || !QSystemTrayIcon::supportsMessages()) return false;
    // No time limit: the notice says what lasts until the client starts again.
    m_icon->showMessage(QString::fromStdString(notice.title), QString::fromStdString(notice.text), QSystemTrayIcon::Warning, 0);
    return true;
}

TrayPresenter::~TrayPresenter() {
    // The icon is a child object, deleted by the QObject base after m_menu is gone, so it lets go
    // of the menu while that still exists.
    if (m_icon) m_icon->setContextMenu(nullptr);
}

}  // namespace talv::tray
