#pragma once
// The GUI as a pure state machine: `update_app` turns one message into state changes and a list of
// actions; the Qt adapter (gui/host.hpp) carries the actions out and turns window events into messages.
// Nothing here touches Qt, so every case can be tested without a display.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/pin_request_link.hpp"
#include "pin_dialog/pin_view.hpp"

namespace talv::gui {

// Window ids are handed out by the reducer itself, so an opened window's id is known at once.
using WindowId = std::uint64_t;
// Tag of one PIN request: a verification result carries the tag of the request it was started
// for, so it can never answer a newer request.
using RequestTag = std::uint64_t;
using MainTab = std::uint8_t;

enum class StatusKind : std::uint8_t { Info = 0, Success = 1, Failure = 2 };
struct Status {
    std::string text;
    StatusKind kind;
};

// The window's debug form in log lines.
std::string window_debug(WindowId id);

// The hand-over point between the PIN request stream and the update, owned by the GUI session; one
// request at most.
class PendingPinSlot {
public:
    // Stores `request`, dropping (not answering) any request still lying there.
    void store(PinRequest request);
    std::optional<PinRequest> take();

private:
    std::mutex m_mutex;
    std::optional<PinRequest> m_request;
};

struct GuiApp {
    std::optional<WindowId> main_window;
    std::optional<WindowId> pin_window;
    // Typed PINs: wiped whenever the state lets go of them.
    codec::SecretString pin_input;
    codec::SecretString confirm_input;
    std::optional<std::string> error_text;
    std::optional<Status> status;
    std::optional<PinRequest> pending_request;
    RequestTag pending_tag = 0;
    bool verifying = false;
    // The PIN window takes keys and clicks only once it has shown its request, or its last error,
    // for kInputGuard: what someone typed or clicked for another window never reaches it.
    bool taking_input = false;
    std::uint64_t input_guard = 0;  // the guard whose end is awaited
    // Why the PIN window takes nothing now, and whether a key came meanwhile (each one starts the
    // guard again, so no PIN of which a key was lost is ever confirmed).
    pin_dialog::QuietReason quiet_reason = pin_dialog::QuietReason::Opened;
    bool key_while_quiet = false;
    // Whether the PIN window holds the keyboard: it never takes it from another program; the person
    // gives it (a click in it, the window manager's switch).
    bool pin_window_has_keyboard = false;
    bool ukey_inserted = false;
    MainTab selected_tab = 0;

    PendingPinSlot* slot = nullptr;
    WindowId next_window = 1;
    RequestTag next_tag = 1;
    std::uint64_t next_input_guard = 1;
};

// A new state with no window: `slot` is where the PIN request stream parks requests.
GuiApp new_gui_app(PendingPinSlot& slot);

namespace msg {
struct TabSelected { MainTab tab; };
struct TrayWake {};
struct Quit {};
struct TestPinPopup {};
struct PinRequested {};
struct TestPinFinished { std::optional<std::string> error; };
// What a PIN window reports names that window: the update drops a report whose window is not the
// one shown (a window replaced a moment ago may still have reports queued behind the switch).
struct PinInputChanged { codec::SecretString text; std::optional<WindowId> window; };
struct ConfirmInputChanged { codec::SecretString text; std::optional<WindowId> window; };
struct FocusConfirmInput { std::optional<WindowId> window; };
struct ConfirmPressed { std::optional<WindowId> window; };
struct CancelPressed { std::optional<WindowId> window; };
// `result` holds the accepted PIN, or the verifier's error text.
struct PinVerified { RequestTag tag; tl::expected<codec::SecretString, std::string> result; };
struct PinWindowOpened { WindowId id; };
struct WindowClosed { WindowId id; };
// Another program destroyed the window (not a close by the user).
struct WindowDestroyed { WindowId id; };
struct ClearStatus {};
struct UkeyStatusChanged { bool inserted; };
struct CloseRequested { WindowId id; };
// A requester stopped waiting for its reply (its guard withdrew the request): the update looks
// whose it was.
struct RequesterLeft {};
// The connection to the display broke: every window is gone with it.
struct DisplayLost {};
// The input guard `guard` of the PIN window has run its time.
struct InputGuardEnded { std::uint64_t guard; };
// The PIN window `id` was minimised.
struct PinWindowMinimised { WindowId id; };
// The PIN window `id` got the keyboard, or lost it.
struct PinKeyboardChanged { WindowId id; bool has_keyboard; };
// A key reached the PIN window `id` while it took no input.
struct KeyWhileQuiet { WindowId id; };
}  // namespace msg

using GuiMessage = std::variant<msg::TabSelected, msg::TrayWake, msg::Quit, msg::TestPinPopup, msg::PinRequested,
                                msg::TestPinFinished, msg::PinInputChanged, msg::ConfirmInputChanged,
                                msg::FocusConfirmInput, msg::ConfirmPressed, msg::CancelPressed, msg::PinVerified,
                                msg::PinWindowOpened, msg::WindowClosed, msg::ClearStatus, msg::UkeyStatusChanged,
                                msg::CloseRequested, msg::RequesterLeft, msg::WindowDestroyed, msg::DisplayLost,
                                msg::InputGuardEnded, msg::PinWindowMinimised, msg::PinKeyboardChanged,
                                msg::KeyWhileQuiet>;

enum class WindowKind { Main, Pin };
enum class WindowLevel { Normal, AlwaysOnTop };

using pin_dialog::kPinConfirmInputId;
using pin_dialog::kPinInputId;
inline constexpr std::chrono::milliseconds kStatusDuration{3000};
// How long the PIN window ignores keys and clicks after it shows a request or an error: a person
// who was typing elsewhere has stopped by then, and one who saw the window has read it.
inline constexpr std::chrono::milliseconds kInputGuard{1000};

namespace act {
// Opens a window of `kind` under `id`; `opened`, if set, is emitted once the window exists.
struct OpenWindow { WindowId id; WindowKind kind; std::optional<GuiMessage> opened; };
struct CloseWindow { WindowId id; };
struct FocusWindow { WindowId id; };
// Shows window `id` again where it was minimised, on top, without taking the keyboard.
struct RaiseWindow { WindowId id; };
// The person asked for PIN window `id` from the client's main window: it takes the keyboard, if
// that window still has it, and otherwise asks for attention as AskForAttention does.
struct TakeKeyboardFromMainWindow { WindowId id; };
// Window `id` asks for the person's attention (the urgency hint) without taking the keyboard.
struct AskForAttention { WindowId id; };
struct SetLevel { WindowId id; WindowLevel level; };
struct FocusInput { std::string widget_id; };
struct Exit {};
// Runs the verifier on `pin` on the blocking pool; the result comes back as PinVerified with `tag`.
struct VerifyPin { RequestTag tag; PinVerifier verifier; codec::SecretString pin; };
// Runs the main window's PIN test; the result comes back as TestPinFinished.
struct RunPinTest {};
struct Delay { std::chrono::milliseconds after; GuiMessage then; };
}  // namespace act

using GuiAction = std::variant<act::OpenWindow, act::CloseWindow, act::FocusWindow, act::RaiseWindow,
                               act::TakeKeyboardFromMainWindow, act::AskForAttention, act::SetLevel, act::FocusInput,
                               act::Exit, act::VerifyPin, act::RunPinTest, act::Delay>;
using GuiActions = std::vector<GuiAction>;

GuiActions update_app(GuiApp& app, GuiMessage message);

// What the windows show, derived from the state (used by the views and by tests).
using pin_dialog::PinMode;
PinMode pin_mode(const GuiApp& app);
bool confirm_enabled(const GuiApp& app);

using pin_dialog::PinWindowView;
PinWindowView pin_window_view(const GuiApp& app);

}  // namespace talv::gui
