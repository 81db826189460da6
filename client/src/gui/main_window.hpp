#pragma once
// The main window: a sidebar with three tabs and the PIN test button, the content panel of the
// selected tab, and the banner of the last PIN result. It does not close by itself.

#include <array>
#include <functional>

#include <QWidget>

#include "gui/app.hpp"
#include "utils/version.hpp"

class QFrame;
class QLabel;

namespace talv::gui {

inline constexpr int kMainWindowWidth = 1000;
inline constexpr int kMainWindowHeight = 680;

class MainWindow : public QWidget {
public:
    using Emit = std::function<void(GuiMessage)>;
    MainWindow(WindowId id, Emit sink);

    // Brings tabs, panel and banner in line with the state.
    void refresh(const GuiApp& app);
    // Lets the next close request through: the GUI has decided to destroy the window.
    void allow_close() { m_may_close = true; }
    WindowId id() const { return m_id; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Tab {
        QFrame* button;
        QLabel* label;
    };
    WindowId m_id;
    Emit m_emit;
    bool m_may_close = false;
    std::array<Tab, 3> m_tabs{};
    QFrame* m_dot = nullptr;
    QLabel* m_panel_title = nullptr;
    QLabel* m_panel_body = nullptr;
    QLabel* m_banner = nullptr;
};

}  // namespace talv::gui
