#pragma once
// The PIN window: verify mode (one masked input) or set mode (input and confirmation), an error box,
// the "verifying" line and the two buttons. It shows its view of the GUI state and reports edits.

#include <functional>

#include <QWidget>

#include "pin_dialog/pin_view.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talv::pin_dialog {

inline constexpr int kPinWindowWidth = 400;
inline constexpr int kPinWindowHeight = 240;

class PinWindow : public QWidget {
public:
    using Emit = std::function<void(PinWindowReport)>;
    explicit PinWindow(Emit sink);

    // Brings every element in line with the view.
    void refresh(const PinWindowView& view);
    void focus_input(const QString& widget_id);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    Emit m_emit;
    QLabel* m_title;
    QLabel* m_origin;     // who asks
    QLabel* m_operation;  // for what
    QLabel* m_prompt;
    QLineEdit* m_pin;
    QLineEdit* m_confirm;
    QFrame* m_error_box;
    QLabel* m_error_text;
    QLabel* m_verifying;
    QPushButton* m_cancel;
    QPushButton* m_ok;
    PinMode m_mode = PinMode::Verify;
};

}  // namespace talv::pin_dialog
