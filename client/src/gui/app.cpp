#include "gui/app.hpp"

#include <fmt/format.h>

#include "gui/log.hpp"

namespace talv::gui {
namespace {

// The actions in order, moved in: an action may hold a PIN, which is never copied.
template <class... Actions>
GuiActions actions(Actions&&... list) {
    GuiActions out;
    out.reserve(sizeof...(list));
    (out.emplace_back(std::forward<Actions>(list)), ...);
    return out;
}

void reset_pin_inputs(GuiApp& app) {
    app.pin_input = {};
    app.confirm_input = {};
}

GuiAction show_status_for_a_while(GuiApp& app, std::string text, StatusKind kind) {
    app.status = Status{std::move(text), kind};
    return act::Delay{kStatusDuration, msg::ClearStatus{}};
}

bool is_current(const GuiApp& app, RequestTag tag) { return app.pending_request && tag == app.pending_tag; }

// Whether a message of the PIN window `window` is about the window shown now.
bool from_shown_window(const GuiApp& app, const std::optional<WindowId>& window) { return window == app.pin_window; }

// Whether a key or click of the PIN window `window` counts: it is the window shown, and that has
// shown what it shows for long enough.
bool takes_input(const GuiApp& app, const std::optional<WindowId>& window) {
    return from_shown_window(app, window) && (!app.pin_window || app.taking_input);
}

// The PIN window takes no keys or clicks until the guard started now has ended.
void stop_taking_input(GuiApp& app) {
    app.taking_input = false;
    app.input_guard = app.next_input_guard++;
}
GuiAction end_input_guard_later(const GuiApp& app) { return act::Delay{kInputGuard, msg::InputGuardEnded{app.input_guard}}; }

// The PIN window stops taking keys and clicks for kInputGuard from now, for `reason`.
GuiAction start_input_guard(GuiApp& app, pin_dialog::QuietReason reason) {
    stop_taking_input(app);
    app.quiet_reason = reason;
    app.key_while_quiet = false;
    return end_input_guard_later(app);
}

struct Update {
    GuiApp& app;

    GuiActions operator()(msg::TabSelected m) {
        app.selected_tab = m.tab;
        return {};
    }

    GuiActions operator()(msg::TrayWake) {
        if (app.main_window) {
            log_app_info(fmt::format("托盘唤醒：聚焦已有主窗口 id={}", window_debug(*app.main_window)));
            return actions(act::FocusWindow{*app.main_window});
        }
        log_app_info("托盘唤醒：重建主窗口");
        WindowId id = app.next_window++;
        app.main_window = id;
        return actions(act::OpenWindow{id, WindowKind::Main, std::nullopt});
    }

    GuiActions operator()(msg::Quit) { return actions(act::Exit{}); }

    GuiActions operator()(msg::TestPinPopup) {
        if (app.pin_window) return {};
        return actions(act::RunPinTest{});
    }

    GuiActions operator()(msg::PinRequested) {
        std::optional<PinRequest> request = app.slot ? app.slot->take() : std::nullopt;
        if (!request) return {};
        GuiActions out;
        // A guard withdraws its request before it passes the prompt lock on, so a request that comes
        // while the window of an abandoned one is still open was waiting behind it: that window
        // closes first, as the word of its requester's leaving would a moment later.
        if (app.pending_request && requester_gone(*app.pending_request)) out = close_abandoned_window();
        // Withdrawn before it was taken (its caller left meanwhile): nobody would read the answer.
        if (requester_gone(*request)) return out;
        if (app.pin_window || app.pending_request) {
            // Requests are never queued here; the guards' prompt lock keeps this rare.
            answer_request(*request, std::nullopt);
            return out;
        }
        reset_pin_inputs(app);
        app.error_text.reset();
        app.verifying = false;
        log_app_info("收到 PIN 验证请求，弹出 PIN 窗口");
        WindowId id = app.next_window++;
        app.pin_window = id;
        app.pin_window_has_keyboard = false;
        app.pending_request = std::move(request);
        app.pending_tag = app.next_tag++;
        // Nothing is taken until the window has shown the request for a moment (from when it exists).
        stop_taking_input(app);
        app.quiet_reason = pin_dialog::QuietReason::Opened;
        app.key_while_quiet = false;
        out.push_back(act::OpenWindow{id, WindowKind::Pin, msg::PinWindowOpened{id}});
        return out;
    }

    GuiActions operator()(msg::TestPinFinished m) {
        if (!m.error) return {};
        return actions(show_status_for_a_while(app, fmt::format("PIN 验证失败：{}", *m.error), StatusKind::Failure));
    }

    GuiActions operator()(msg::PinInputChanged m) {
        if (!takes_input(app, m.window)) return {};
        app.pin_input = std::move(m.text);
        app.error_text.reset();
        return {};
    }

    GuiActions operator()(msg::ConfirmInputChanged m) {
        if (!takes_input(app, m.window)) return {};
        app.confirm_input = std::move(m.text);
        app.error_text.reset();
        return {};
    }

    GuiActions operator()(msg::FocusConfirmInput m) {
        if (!takes_input(app, m.window)) return {};
        return actions(act::FocusInput{kPinConfirmInputId});
    }

    GuiActions operator()(msg::ConfirmPressed m) {
        if (!takes_input(app, m.window)) return {};
        if (app.verifying || app.pin_input.empty()) return {};
        if (app.pending_request && is_set_kind(*app.pending_request)) {
            if (app.confirm_input.empty()) return {};
            if (app.pin_input != app.confirm_input) {
                app.error_text = "两次输入的 PIN 不一致";
                app.confirm_input = {};
                return actions(act::FocusInput{kPinConfirmInputId});
            }
        }
        app.verifying = true;
        app.error_text.reset();
        if (!app.pending_request) {
            app.verifying = false;
            app.error_text = "无待验证的 PIN 请求";
            return {};
        }
        return actions(act::VerifyPin{app.pending_tag, app.pending_request->verifier, codec::SecretString(app.pin_input.view())});
    }

    GuiActions operator()(msg::CancelPressed m) {
        if (!takes_input(app, m.window)) return {};
        reset_pin_inputs(app);
        app.error_text.reset();
        app.verifying = false;
        if (auto request = std::exchange(app.pending_request, std::nullopt)) answer_request(*request, std::nullopt);
        if (auto window = std::exchange(app.pin_window, std::nullopt)) return actions(act::CloseWindow{*window});
        return {};
    }

    GuiActions operator()(msg::PinVerified m) {
        if (!is_current(app, m.tag)) {
            // The request this result was started for is gone (cancelled, closed or abandoned): it answers
            // nothing and closes nothing; a success still shows its banner.
            if (!m.result) return {};
            return actions(show_status_for_a_while(app, "PIN 验证成功", StatusKind::Success));
        }
        app.verifying = false;
        if (!m.result) {
            // The error is read before the next try: a PIN typed again at once, the same wrong one
            // or keys meant elsewhere, is not taken.
            app.error_text = std::move(m.result.error());
            app.pin_input = {};
            return actions(act::FocusInput{kPinInputId}, start_input_guard(app, pin_dialog::QuietReason::Error));
        }
        answer_request(*app.pending_request, std::move(*m.result));
        app.pending_request.reset();
        auto window = std::exchange(app.pin_window, std::nullopt);
        reset_pin_inputs(app);
        GuiActions actions;
        if (window) actions.push_back(act::CloseWindow{*window});
        actions.push_back(show_status_for_a_while(app, "PIN 验证成功", StatusKind::Success));
        return actions;
    }

    GuiActions operator()(msg::PinWindowOpened m) {
        log_app_info(fmt::format("PIN 窗口创建成功 id={}", window_debug(m.id)));
        GuiActions out = actions(act::SetLevel{m.id, WindowLevel::AlwaysOnTop}, act::FocusInput{kPinInputId});
        if (app.pin_window != m.id) return out;
        // The keyboard stays with the program the person is using: a page's request must not take
        // what is typed there. Only a window the person asked for in the client's own main window
        // (its PIN test) takes it, from that window.
        const bool asked_here = app.pending_request && app.pending_request->asker.kind == utils::PinAskerKind::ClientPinTest;
        if (asked_here) {
            out.push_back(act::TakeKeyboardFromMainWindow{m.id});
        } else {
            out.push_back(act::AskForAttention{m.id});
        }
        if (!app.taking_input) out.push_back(end_input_guard_later(app));
        return out;
    }

    GuiActions operator()(msg::WindowClosed m) {
        if (app.main_window == m.id) app.main_window.reset();
        if (app.pin_window == m.id) {
            app.pin_window.reset();
            reset_pin_inputs(app);
            app.error_text.reset();
            app.verifying = false;
            if (auto request = std::exchange(app.pending_request, std::nullopt))
                answer_request(*request, std::nullopt);
        }
        return {};
    }

    GuiActions operator()(msg::WindowDestroyed m) {
        if (app.pin_window != m.id) return {};
        log_app_info(fmt::format("PIN 窗口被外部销毁，PIN 请求中断 id={}", window_debug(m.id)));
        app.pin_window.reset();
        reset_pin_inputs(app);
        app.error_text.reset();
        app.verifying = false;
        // Dropped unanswered: nobody chose to cancel, so the requester hears "interrupted".
        app.pending_request.reset();
        return {};
    }

    GuiActions operator()(msg::ClearStatus) {
        app.status.reset();
        return {};
    }

    GuiActions operator()(msg::UkeyStatusChanged m) {
        if (app.ukey_inserted != m.inserted) log_app_debug(m.inserted ? "UKey 状态: UKey 已插入" : "UKey 状态: UKey 未插入");
        app.ukey_inserted = m.inserted;
        return {};
    }

    GuiActions operator()(msg::CloseRequested m) {
        log_app_info(fmt::format("主窗口关闭请求，销毁窗口 id={}（托盘常驻）", window_debug(m.id)));
        if (app.main_window == m.id) app.main_window.reset();
        return actions(act::CloseWindow{m.id});
    }

    GuiActions operator()(msg::RequesterLeft) {
        if (!app.pending_request || !requester_gone(*app.pending_request)) return {};
        // The requester gave up (its HTTP request timed out, its page left): a window left open
        // would refuse the next request, so close it; nobody is left to answer.
        return close_abandoned_window();
    }

    GuiActions operator()(msg::InputGuardEnded m) {
        if (m.guard != app.input_guard || !app.pin_window) return {};
        app.taking_input = true;
        app.key_while_quiet = false;
        app.pin_input = {};
        return actions(act::FocusInput{kPinInputId});
    }

    GuiActions operator()(msg::KeyWhileQuiet m) {
        if (app.pin_window != m.id || app.taking_input) return {};
        // Someone is typing already: that PIN lost its first keys, so none of it may be taken. The
        // quiet time starts again, and the window says why.
        const auto reason = app.quiet_reason;
        GuiAction restarted = start_input_guard(app, reason);
        app.key_while_quiet = true;
        return actions(std::move(restarted));
    }

    GuiActions operator()(msg::PinKeyboardChanged m) {
        if (app.pin_window == m.id) app.pin_window_has_keyboard = m.has_keyboard;
        return {};
    }

    GuiActions operator()(msg::PinWindowMinimised m) {
        // A PIN window cannot be minimised: one out of sight would keep its page waiting unseen.
        // Shown again, it ignores keys as long as a new window does.
        if (app.pin_window != m.id || !app.pending_request) return {};
        return actions(start_input_guard(app, pin_dialog::QuietReason::Opened), act::RaiseWindow{m.id});
    }

    GuiActions operator()(msg::DisplayLost) {
        // Dropped unanswered, as the one still in the slot: their requesters hear "interrupted".
        if (app.slot) (void)app.slot->take();
        app.pending_request.reset();
        app.pin_window.reset();
        app.main_window.reset();
        reset_pin_inputs(app);
        app.error_text.reset();
        app.verifying = false;
        return actions(act::Exit{});
    }

    GuiActions close_abandoned_window() {
        log_app_info("PIN 请求方已放弃等待，关闭 PIN 窗口");
        app.pending_request.reset();
        reset_pin_inputs(app);
        app.error_text.reset();
        app.verifying = false;
        if (auto window = std::exchange(app.pin_window, std::nullopt)) return actions(act::CloseWindow{*window});
        return {};
    }
};

}  // namespace

std::string window_debug(WindowId id) { return fmt::format("Id({})", id); }

void PendingPinSlot::store(PinRequest request) {
    std::optional<PinRequest> displaced;
    {
        std::lock_guard lock(m_mutex);
        displaced = std::exchange(m_request, std::move(request));
    }
    // `displaced` is dropped here, outside the lock: its requester sees an interrupted request.
}

std::optional<PinRequest> PendingPinSlot::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_request, std::nullopt);
}

GuiApp new_gui_app(PendingPinSlot& slot) {
    GuiApp app;
    app.slot = &slot;
    return app;
}

GuiActions update_app(GuiApp& app, GuiMessage message) { return std::visit(Update{app}, std::move(message)); }

PinMode pin_mode(const GuiApp& app) {
    return app.pending_request && is_set_kind(*app.pending_request) ? PinMode::Set : PinMode::Verify;
}

bool confirm_enabled(const GuiApp& app) {
    if (!app.taking_input || app.verifying || app.pin_input.empty()) return false;
    return pin_mode(app) != PinMode::Set || !app.confirm_input.empty();
}

// What the empty PIN input says.
pin_dialog::PinHint pin_hint(const GuiApp& app) {
    using pin_dialog::PinHint;
    if (!app.pin_window_has_keyboard) return PinHint::ClickToType;
    if (app.taking_input || !app.key_while_quiet) return PinHint::Placeholder;
    return app.quiet_reason == pin_dialog::QuietReason::Error ? PinHint::WaitAfterError : PinHint::WaitAfterOpening;
}

PinWindowView pin_window_view(const GuiApp& app) {
    return PinWindowView{pin_mode(app),
                         app.pending_request ? shown_title(*app.pending_request) : std::string{"PIN 码验证"},
                         app.pending_request ? shown_confirm_label(*app.pending_request) : std::string{"确认"},
                         app.pending_request ? shown_set_label(*app.pending_request) : std::string{},
                         app.pending_request ? shown_origin_line(*app.pending_request) : pin_dialog::OriginLine{},
                         app.pending_request ? shown_operation_line(*app.pending_request) : std::string{},
                         app.pending_request ? shown_warning_line(*app.pending_request) : std::string{},
                         app.taking_input,
                         pin_hint(app),
                         app.pin_input,
                         app.confirm_input,
                         app.error_text,
                         app.verifying,
                         confirm_enabled(app)};
}

}  // namespace talv::gui
