#pragma once
// The PIN window: verify mode (one masked input) or set mode (input and confirmation), an error box,
// the "verifying" line and the two buttons. It shows its view of the GUI state and reports edits.

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "pin_dialog/pin_view.hpp"

class QFrame;
class QLabel;

namespace talv::pin_dialog {
class OriginLabel;
class WrappedLabel;
}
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
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    // What the window's texts and size follow.
    struct Shape {
        PinMode mode;
        std::string title;
        std::string confirm_label;
        std::string set_label;
        OriginLine origin_line;
        std::string operation_line;
        std::string warning_line;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    // The texts of `view`'s request, and the window's size for them.
    void reshape(const PinWindowView& view);

    Emit m_emit;
    QLabel* m_title;
    OriginLabel* m_origin;       // who asks
    WrappedLabel* m_operation;   // for what
    WrappedLabel* m_warning;     // what it destroys
    WrappedLabel* m_prompt;
    QLineEdit* m_pin;
    QLineEdit* m_confirm;
    QWidget* m_status;           // the error box or the "verifying" line
    QFrame* m_error_box;
    WrappedLabel* m_error_text;
    QLabel* m_verifying;
    QPushButton* m_cancel;
    QPushButton* m_ok;
    PinMode m_mode = PinMode::Verify;
    bool m_taking_input = false;
    QString m_placeholder;                  // the mode's placeholder of the PIN input
    std::optional<QString> m_wanted_focus;  // the input to focus once the inputs take keys
    std::optional<Shape> m_shape;           // what the texts and size were last laid out for
};

}  // namespace talv::pin_dialog
