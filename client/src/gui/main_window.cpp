/*
 * Builds the main window's widgets once in the constructor and restyles them from the GUI state on
 * each refresh. A click changes nothing here: it only emits a message, and the new look comes with
 * the refresh that follows the update. Closing works the same way: a close is refused and reported
 * until the host has allowed it, and only then goes through.
 */
#include "gui/main_window.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "style/style.hpp"

namespace talv::gui {
namespace {

using namespace style;

// The sidebar label and the panel heading of one tab are kept apart because they can differ, as
// the space in the second entry shows.
struct TabText {
    const char* label;
    const char* title;
};
// The position is the tab number: it is sent in TabSelected, picks the case in `panel_body` and
// decides which tab gets the UKey dot. Reordering the entries means changing those places too.
constexpr std::array<TabText, 3> kTabs{{
    {"数字身份", "数字身份"},
    {"UKey安全身份", "UKey 安全身份"},
    {"关于", "关于"},
}};

// A frame that reports a click, used as a tab button whose content is a row of its own.
class ClickableFrame : public QFrame {
public:
    explicit ClickableFrame(std::function<void()> on_click, QWidget* parent)
        : QFrame(parent), m_on_click(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release outside the frame does not count, so a person can press, drag away and let go
        // to call the click off. In a frame 188 px wide, a release at x = 200 does nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_on_click();
    }

private:
    std::function<void()> m_on_click;
};

QString panel_body(const GuiApp& app) {
    switch (app.selected_tab) {
        case 0:
            return QStringLiteral("（待实现：身份列表 + 详情 + 凭证详情页）");
        case 1:
            return (app.ukey_inserted ? QStringLiteral("UKey 已插入") : QStringLiteral("UKey 未插入")) +
                   QStringLiteral("\n（待实现：设备列表 + 证书详情 + 修改 PIN）");
        // Takes tab 2 and any higher number, in step with `refresh`, which shows the last tab's
        // title for those.
        default:
            return QStringLiteral("TALV 客户端 v%1").arg(QString::fromLatin1(utils::kClientVersion));
    }
}

Rgba status_colour(StatusKind kind) {
    switch (kind) {
        case StatusKind::Success:
            return kSuccess;
        case StatusKind::Failure:
            return kFailure;
        case StatusKind::Info:
            break;
    }
    // Info ends here, as would a value outside the enumeration.
    return kInformation;
}

}  // namespace

MainWindow::MainWindow(WindowId id, Emit sink) : m_id(id), m_emit(std::move(sink)) {
    // Qt deletes the window after an accepted close, and the host's QPointer to it turns null. A
    // refused close leaves it alive.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("main-window"));
    // The selector names this one object, so the background does not cascade to the child widgets.
    setStyleSheet(QStringLiteral("QWidget#main-window { background: %1; }").arg(css(Rgba{0.96, 0.97, 0.98})));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    auto* sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(220);
    sidebar->setStyleSheet(
        QStringLiteral("QFrame#sidebar { background: %1; border-radius: 12px; }").arg(css(Rgba{0.94, 0.97, 1})));
    auto* side_column = new QVBoxLayout(sidebar);
    side_column->setContentsMargins(16, 16, 16, 16);
    side_column->setSpacing(8);

    for (std::size_t i = 0; i < kTabs.size(); ++i) {
        // Captured by value below, since the click comes long after the loop has ended.
        auto index = static_cast<MainTab>(i);
        auto* button = new ClickableFrame([this, index] { m_emit(msg::TabSelected{index}); }, sidebar);
        button->setObjectName(QStringLiteral("tab-%1").arg(i));
        // The button's own padding (5 / 10) around a row with inner margin 12 / 20.
        auto* padding = new QHBoxLayout(button);
        // The two margins add up: the label starts 10 + 20 = 30 px from the left edge of the
        // button and 5 + 12 = 17 px from its top.
        padding->setContentsMargins(10, 5, 10, 5);
        auto* content = new QHBoxLayout;
        content->setContentsMargins(20, 12, 20, 12);
        content->setSpacing(10);
        content->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        padding->addLayout(content);
        auto* label = plain_label(QString::fromUtf8(kTabs[i].label), 14, kMidGreyText, button);
        content->addWidget(label, 0, Qt::AlignTop);
        // Only the UKey tab has the dot. It is made here in the constructor, so `refresh` uses
        // `m_dot` without a check.
        if (i == 1) {
            m_dot = new QFrame(button);
            m_dot->setObjectName(QStringLiteral("ukey-dot"));
            m_dot->setFixedSize(8, 8);
            content->addWidget(m_dot, 0, Qt::AlignTop);
        }
        content->addStretch(1);
        side_column->addWidget(button);
        // Stored under the tab's own number, which `refresh` compares with the selected tab.
        m_tabs[i] = Tab{button, label};
    }

    auto* test_button = new QPushButton(QStringLiteral("测试 PIN 弹窗"), sidebar);
    test_button->setObjectName(QStringLiteral("test-pin-button"));
    test_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                                              " border-radius: 6px; padding: 8px 16px; font-size: 13px; }")
                                   .arg(css(kBlue), css(kWhite)));
    connect(test_button, &QPushButton::clicked, this, [this] { m_emit(msg::TestPinPopup{}); });
    side_column->addWidget(test_button);
    side_column->addStretch(1);
    row->addWidget(sidebar);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("content-panel"));
    panel->setStyleSheet(
        QStringLiteral("QFrame#content-panel { background: %1; border-radius: 8px; }").arg(css(kWhite)));
    // The column of title and body is centred as a whole, both starting at its left edge: the
    // middle column of a grid whose outer columns share the rest of the width.
    auto* panel_grid = new QGridLayout(panel);
    panel_grid->setContentsMargins(24, 24, 24, 24);
    panel_grid->setHorizontalSpacing(0);
    panel_grid->setVerticalSpacing(12);
    m_panel_title = plain_label({}, 18, kDarkText, panel);
    m_panel_body = plain_label({}, 14, kGreyText, panel);
    panel_grid->addWidget(m_panel_title, 0, 1);
    panel_grid->addWidget(m_panel_body, 1, 1);
    // The outer columns take the spare width in equal parts and the middle one keeps its natural
    // width: with 300 px to spare, each side gets 150.
    panel_grid->setColumnStretch(0, 1);
    panel_grid->setColumnStretch(2, 1);
    // The empty third row takes the spare height, which keeps title and body at the top.
    panel_grid->setRowStretch(2, 1);
    row->addWidget(panel, 1);

    m_banner = new QLabel(this);
    m_banner->setObjectName(QStringLiteral("status-banner"));
    // Status text is shown literally; by default a QLabel would render text that looks like HTML
    // as rich text.
    m_banner->setTextFormat(Qt::PlainText);
    row->addWidget(m_banner, 0, Qt::AlignTop);
}

// Sets everything that varies from the state alone, so it can run any number of times. It has to
// run once before the window is shown, as the constructor leaves the title and body empty and the
// banner not yet hidden.
void MainWindow::refresh(const GuiApp& app) {
    for (std::size_t i = 0; i < m_tabs.size(); ++i) {
        bool selected = app.selected_tab == i;
        m_tabs[i].button->setStyleSheet(QStringLiteral("QFrame#tab-%1 { background: %2; border-radius: 10px; }")
                                            .arg(i)
                                            .arg(css(selected ? Rgba{0.93, 0.95, 1} : Rgba{0, 0, 0, 0})));
        // A selected tab number beyond the last one highlights no tab.
        set_label_style(m_tabs[i].label, 14, selected ? kBlue : kMidGreyText);
    }
    m_dot->setStyleSheet(QStringLiteral("QFrame#ukey-dot { background: %1; border-radius: 4px; }")
                             .arg(css(app.ukey_inserted ? kSuccess : kFailure)));

    // Clamped to keep the index inside the array: tab 7 shows the title of entry 2, which fits the
    // body `panel_body` returns for it.
    std::size_t tab = app.selected_tab < kTabs.size() ? app.selected_tab : kTabs.size() - 1;
    m_panel_title->setText(QString::fromUtf8(kTabs[tab].title));
    m_panel_body->setText(panel_body(app));

    // A hidden widget takes no room in the row, so the panel widens while there is no status.
    m_banner->setVisible(app.status.has_value());
    if (app.status) {
        m_banner->setText(QString::fromStdString(app.status->text));
        m_banner->setStyleSheet(
            QStringLiteral("QLabel#status-banner { background: %1; color: %2; padding: 10px 20px; font-size: 14px; }")
                .arg(css(status_colour(app.status->kind)), css(kWhite)));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Set when the host closes the window itself through CloseWindow; a click on the close button
    // normally finds it false.
    if (m_may_close) {
        event->accept();
        // The host's sink only queues this, so the close is finished before the update hears of
        // it.
        m_emit(msg::WindowClosed{m_id});
        return;
    }
    // The GUI decides: the client stays in the tray and the window is destroyed through CloseWindow.
    event->ignore();
    m_emit(msg::CloseRequested{m_id});
}

}  // namespace talv::gui
