#pragma once
// What the PIN window shows and what it reports, in its own terms and free of Qt: the GUI's state
// derives the view (gui::pin_window_view) and turns each report into one of its messages.

#include <optional>
#include <string>
#include <variant>

#include "codec/secret.hpp"
#include "utils/origin_text.hpp"

namespace talv::pin_dialog {

// Verify: one masked input; Set: the input and its confirmation.
enum class PinMode { Verify, Set };

// The inputs' widget ids, which focus requests name.
inline constexpr const char* kPinInputId = "pin-input";
inline constexpr const char* kPinConfirmInputId = "pin-confirm-input";

// Why the window takes no input for a while: it has just been shown (opened, or shown again after
// being minimised), or it has just shown an error.
enum class QuietReason { Opened, Error };

// What the empty PIN input says: the mode's placeholder; that the window does not have the keyboard
// ("点击此处输入 PIN"); or that a key came while it took no input, and why.
enum class PinHint { Placeholder, ClickToType, WaitAfterOpening, WaitAfterError };

// Who asks: `lead`, the origin, `tail` ("来自 ", the origin, " 的请求"), or `lead` alone.
struct OriginLine {
    std::string lead;
    utils::ShownOrigin origin;
    std::string tail;
    friend bool operator==(const OriginLine&, const OriginLine&) = default;
};

// What the PIN window shows, and nothing more of the state. Refers into the state it was read from.
struct PinWindowView {
    PinMode mode;
    std::string title;           // the mode's title, or the destroying operation's
    std::string confirm_label;   // "确认", or the destroying operation's
    std::string set_label;       // the identity a new PIN is set for (set mode)
    OriginLine origin_line;      // who asks
    std::string operation_line;  // for what, and for which identity or key
    std::string warning_line;    // what the operation destroys, or empty
    // False for a moment after the window shows a request or an error: keys and clicks meant for
    // another window are not taken then.
    bool taking_input;
    PinHint pin_hint;
    const codec::SecretString& pin_input;
    const codec::SecretString& confirm_input;
    const std::optional<std::string>& error_text;
    bool verifying;
    bool confirm_enabled;
};

namespace report {
struct PinEdited { codec::SecretString text; };
struct ConfirmEdited { codec::SecretString text; };
struct FocusConfirm {};  // Enter in the PIN input in set mode
struct Confirm {};       // the OK button, or Enter where it confirms
struct Cancel {};        // the cancel button, or Escape
struct Closed {};        // the window is gone
struct Destroyed {};     // another program destroyed the native window under it
struct Minimised {};     // the window was minimised (it has no button for it; a window manager may still)
struct KeyboardChanged { bool has_keyboard; };  // the window got the keyboard, or lost it
struct KeyWhileQuiet {};  // a key came while the window took no input
}  // namespace report

using PinWindowReport = std::variant<report::PinEdited, report::ConfirmEdited, report::FocusConfirm, report::Confirm,
                                     report::Cancel, report::Closed, report::Destroyed, report::Minimised,
                                     report::KeyboardChanged, report::KeyWhileQuiet>;

}  // namespace talv::pin_dialog
