/*
 * Brings a notice to a person in one of two ways, both built on the same dialog. While the GUI
 * runs, the tray is asked first and a window opens only if it declines. Before the GUI runs, a
 * short-lived QApplication exists just to run the dialog until it is closed.
 */
#include "tray/notice_window.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/display_check.hpp"
#include "style/style.hpp"
#include "tray/tray_icon.hpp"

namespace talv::tray {
namespace {

// Whether the toolkit would put windows where a person sees them: an X or Wayland display, not
// the offscreen platform chosen where there is none.
bool windows_reach_a_person() {
    // When set, this variable decides alone, even if DISPLAY is set too: "offscreen" gives false,
    // and "wayland-egl" gives true by its prefix.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM")) {
        const std::string_view chosen(platform);
        return chosen.starts_with("xcb") || chosen.starts_with("wayland");
    }
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace

QDialog* make_notice_window(const utils::UserNotice& notice, QWidget* parent) {
    auto* window = new QDialog(parent);
    window->setWindowTitle(QString::fromStdString(notice.title));
    window->setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* icon = new QLabel(window);
    const int icon_size = window->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, window);
    icon->setPixmap(window->style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, window).pixmap(icon_size, icon_size));
    icon->setAlignment(Qt::AlignTop);

    auto* text = style::plain_label(QString::fromStdString(notice.text), 14, style::kDarkText, window);
    text->setWordWrap(true);
    // A fixed width lets the wrapped text take the height it needs.
    text->setFixedWidth(440);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Must follow the interaction flags, since setting those makes Qt choose a focus policy of its
    // own.
    text->setFocusPolicy(Qt::StrongFocus);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, window);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, window, &QDialog::accept);

    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    row->addWidget(icon);
    row->addWidget(text);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    column->addLayout(row);
    column->addWidget(buttons);
    // Ties the window to its size hint, so it follows the height of the wrapped text and cannot be
    // resized by hand.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // With the focus here instead of on the button, Ctrl+A and Ctrl+C work at once.
    text->setFocus();
    return window;
}

QDialog* show_notice(const utils::UserNotice& notice, TrayPresenter* tray) {
    if (tray != nullptr && tray->tell(notice)) return nullptr;
    QDialog* window = make_notice_window(notice);
    // The window has no parent and deletes itself on closing, so a caller must not use the
    // returned pointer after that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void show_notice_and_wait(const utils::UserNotice& notice) {
    if (!windows_reach_a_person()) return;
    // The toolkit's X plugin would end the process on a display that does not answer.
    auto display = gui::check_display();
    if (!display) return;
    // QApplication keeps referring to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char name[] = "talv_client";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // Declared after the application so that it is destroyed first: no widget may outlive
    // QApplication.
    const std::unique_ptr<QDialog> window(make_notice_window(notice));
    window->exec();
}

}  // namespace talv::tray
