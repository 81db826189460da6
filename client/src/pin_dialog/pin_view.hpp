#pragma once
// What the PIN window shows and what it reports, in its own terms and free of Qt: the GUI's state
// derives the view (gui::pin_window_view) and turns each report into one of its messages.

#include <optional>
#include <string>
#include <variant>

#include "codec/secret.hpp"

namespace talv::pin_dialog {

// Verify: one masked input; Set: the input and its confirmation.
enum class PinMode { Verify, Set };

// The inputs' widget ids, which focus requests name.
inline constexpr const char* kPinInputId = "pin-input";
inline constexpr const char* kPinConfirmInputId = "pin-confirm-input";

// What the PIN window shows, and nothing more of the state. Refers into the state it was read from.
struct PinWindowView {
    PinMode mode;
    std::string set_label;       // the identity a new PIN is set for (set mode)
    std::string origin_line;     // who asks
    std::string operation_line;  // for what, and for which identity or key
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
struct Cancel {};
struct Closed {};        // the window is gone
struct Destroyed {};     // another program destroyed the native window under it
}  // namespace report

using PinWindowReport = std::variant<report::PinEdited, report::ConfirmEdited, report::FocusConfirm, report::Confirm,
                                     report::Cancel, report::Closed, report::Destroyed>;

}  // namespace talv::pin_dialog
