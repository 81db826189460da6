#pragma once
// The PIN window: verify mode (one masked input) or set mode (input and confirmation), an error box,
// the "verifying" line and the two buttons. It shows the GUI state and reports edits as messages.

#include <functional>

#include <QWidget>

#include "gui/app.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talv::pin_dialog {

inline constexpr int kPinWindowWidth = 400;
inline constexpr int kPinWindowHeight = 240;

class PinWindow : public QWidget {
public:
    using Emit = std::function<void(gui::GuiMessage)>;
    PinWindow(gui::WindowId id, Emit sink);

    // Brings every element in line with the state.
    void refresh(const gui::PinWindowView& view);
    void focus_input(const QString& widget_id);
    gui::WindowId id() const { return m_id; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    gui::WindowId m_id;
    Emit m_emit;
    QLabel* m_title;
    QLabel* m_prompt;
    QLineEdit* m_pin;
    QLineEdit* m_confirm;
    QFrame* m_error_box;
    QLabel* m_error_text;
    QLabel* m_verifying;
    QPushButton* m_cancel;
    QPushButton* m_ok;
    gui::PinMode m_mode = gui::PinMode::Verify;
};

}  // namespace talv::pin_dialog
