// The GUI's update, driven message by message without any display.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gui/app.hpp"
#include "gui_test_requests.hpp"

namespace talv::gui {
namespace {

using test::Requester;

codec::SecretString secret(std::string_view text) { return codec::SecretString(text); }

template <class A>
const A* find_action(const GuiActions& actions) {
    for (const auto& a : actions)
        if (auto* p = std::get_if<A>(&a)) return p;
    return nullptr;
}

template <class A>
int count_actions(const GuiActions& actions) {
    int n = 0;
    for (const auto& a : actions) n += std::holds_alternative<A>(a) ? 1 : 0;
    return n;
}

class GuiUpdate : public ::testing::Test {
protected:
    PendingPinSlot slot;
    GuiApp app = new_gui_app(slot);

    // Parks a request as the PIN request stream does and delivers PinRequested; then waits, as a
    // person does, until the window takes keys.
    GuiActions request(Requester& r) {
        slot.store(r.take_request());
        auto actions = update_app(app, msg::PinRequested{});
        wait_until_taking_input();
        return actions;
    }
    // The end of the window's input guard, as its delay delivers it.
    void wait_until_taking_input() {
        if (app.pin_window && !app.taking_input) update_app(app, msg::InputGuardEnded{app.input_guard});
    }
    GuiActions type(std::string pin, std::optional<std::string> confirm = std::nullopt) {
        wait_until_taking_input();
        update_app(app, msg::PinInputChanged{codec::SecretString(std::move(pin)), app.pin_window});
        if (confirm) update_app(app, msg::ConfirmInputChanged{secret(*confirm), app.pin_window});
        return update_app(app, msg::ConfirmPressed{app.pin_window});
    }
};

TEST_F(GuiUpdate, MainWindowOpensOnWakeFocusesWhenOpenAndKeepsItsTab) {
    EXPECT_FALSE(app.main_window);
    EXPECT_FALSE(app.pin_window);

    auto first = update_app(app, msg::TrayWake{});
    auto* open = find_action<act::OpenWindow>(first);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, WindowKind::Main);
    ASSERT_EQ(app.main_window, open->id);
    WindowId id = open->id;

    auto second = update_app(app, msg::TrayWake{});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(std::get<act::FocusWindow>(second[0]).id, id);

    update_app(app, msg::TabSelected{2});
    auto closing = update_app(app, msg::CloseRequested{id});
    EXPECT_EQ(std::get<act::CloseWindow>(closing.at(0)).id, id);
    EXPECT_FALSE(app.main_window);
    update_app(app, msg::WindowClosed{id});

    auto again = update_app(app, msg::TrayWake{});
    auto* reopened = find_action<act::OpenWindow>(again);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened->id, id);
    EXPECT_EQ(app.selected_tab, 2);

    EXPECT_EQ(count_actions<act::Exit>(update_app(app, msg::Quit{})), 1);
}

TEST_F(GuiUpdate, PinRequestOpensOneWindowAndRefusesASecond) {
    EXPECT_TRUE(update_app(app, msg::PinRequested{}).empty());  // nothing parked

    Requester first(utils::pin_kind::Verify{});
    auto actions = request(first);
    auto* open = find_action<act::OpenWindow>(actions);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, WindowKind::Pin);
    ASSERT_TRUE(open->opened);
    EXPECT_EQ(std::get<msg::PinWindowOpened>(*open->opened).id, open->id);
    EXPECT_EQ(app.pin_window, open->id);

    auto opened = update_app(app, msg::PinWindowOpened{open->id});
    EXPECT_EQ(find_action<act::SetLevel>(opened)->level, WindowLevel::AlwaysOnTop);
    EXPECT_EQ(find_action<act::FocusInput>(opened)->widget_id, kPinInputId);

    Requester second(utils::pin_kind::SetPin{"demo (sm2)"});
    EXPECT_EQ(find_action<act::OpenWindow>(request(second)), nullptr);
    EXPECT_EQ(second.outcome(), test::Outcome::Cancelled);
    EXPECT_EQ(first.outcome(), test::Outcome::Waiting);
    EXPECT_EQ(app.pin_window, open->id);
    EXPECT_EQ(pin_mode(app), PinMode::Verify);
}

TEST_F(GuiUpdate, ConfirmIsRefusedWhileEmptyOrVerifying) {
    Requester r(utils::pin_kind::Ukey{"vendor", "dev"});
    request(r);
    EXPECT_EQ(pin_mode(app), PinMode::Verify);  // the UKey kind looks like verify
    EXPECT_FALSE(confirm_enabled(app));
    EXPECT_TRUE(update_app(app, msg::ConfirmPressed{app.pin_window}).empty());

    auto actions = type("123456");
    auto* verify = find_action<act::VerifyPin>(actions);
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->pin.view(), "123456");
    EXPECT_TRUE(app.verifying);
    EXPECT_FALSE(confirm_enabled(app));
    EXPECT_TRUE(update_app(app, msg::ConfirmPressed{app.pin_window}).empty());

    // A PIN of spaces is the verifier's to refuse, not the window's.
    update_app(app, msg::PinVerified{verify->tag, tl::unexpected(std::string("PIN 码不能为空"))});
    EXPECT_NE(find_action<act::VerifyPin>(type("   ")), nullptr);
}

TEST_F(GuiUpdate, SetModeNeedsTwoEqualTexts) {
    Requester r(utils::pin_kind::SetPin{"demo (sm2)"});
    request(r);
    ASSERT_EQ(pin_mode(app), PinMode::Set);

    update_app(app, msg::PinInputChanged{secret("1234"), app.pin_window});
    EXPECT_FALSE(confirm_enabled(app));
    EXPECT_TRUE(update_app(app, msg::ConfirmPressed{app.pin_window}).empty());
    EXPECT_EQ(update_app(app, msg::FocusConfirmInput{app.pin_window}).size(), 1u);

    struct Case { const char* pin; const char* confirm; };
    for (Case c : {Case{"1234", "1235"}, Case{" 1234", "1234"}, Case{"1234", "1234 "}}) {
        SCOPED_TRACE(std::string(c.pin) + "|" + c.confirm);
        auto actions = type(c.pin, c.confirm);
        EXPECT_EQ(app.error_text, "两次输入的 PIN 不一致");
        EXPECT_EQ(app.confirm_input.view(), "");
        EXPECT_EQ(app.pin_input.view(), c.pin);
        EXPECT_EQ(find_action<act::FocusInput>(actions)->widget_id, kPinConfirmInputId);
        EXPECT_FALSE(app.verifying);
    }
    update_app(app, msg::ConfirmInputChanged{secret("1"), app.pin_window});
    EXPECT_FALSE(app.error_text);  // every edit removes the error

    auto actions = type("abcd", "abcd");
    EXPECT_EQ(find_action<act::VerifyPin>(actions)->pin.view(), "abcd");
}

TEST_F(GuiUpdate, RejectedPinKeepsWindowOpenAndAcceptedPinAnswers) {
    Requester r(utils::pin_kind::SetPin{"demo (sm2)"});
    request(r);
    WindowId window = *app.pin_window;

    auto tag = find_action<act::VerifyPin>(type("0000", "0000"))->tag;
    auto rejected = update_app(app, msg::PinVerified{tag, tl::unexpected(std::string("PIN 码错误或私钥已损坏"))});
    EXPECT_FALSE(app.verifying);
    EXPECT_EQ(app.error_text, "PIN 码错误或私钥已损坏");
    EXPECT_EQ(app.pin_input.view(), "");
    EXPECT_EQ(app.confirm_input.view(), "0000");
    EXPECT_EQ(find_action<act::FocusInput>(rejected)->widget_id, kPinInputId);
    EXPECT_EQ(count_actions<act::CloseWindow>(rejected), 0);
    EXPECT_EQ(r.outcome(), test::Outcome::Waiting);

    tag = find_action<act::VerifyPin>(type("0000"))->tag;
    auto accepted = update_app(app, msg::PinVerified{tag, secret("0000")});
    EXPECT_EQ(r.outcome(), test::Outcome::Pin);
    EXPECT_EQ(r.pin(), "0000");
    EXPECT_EQ(find_action<act::CloseWindow>(accepted)->id, window);
    auto* delay = find_action<act::Delay>(accepted);
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->after, kStatusDuration);
    EXPECT_TRUE(std::holds_alternative<msg::ClearStatus>(delay->then));
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "PIN 验证成功");
    EXPECT_EQ(app.status->kind, StatusKind::Success);
    EXPECT_FALSE(app.pin_window);
    EXPECT_EQ(app.pin_input.view(), "");
    EXPECT_EQ(app.confirm_input.view(), "");

    update_app(app, msg::WindowClosed{window});  // the toolkit's echo of the close changes nothing
    EXPECT_EQ(r.outcome(), test::Outcome::Pin);
    update_app(app, msg::ClearStatus{});
    EXPECT_FALSE(app.status);
}

TEST_F(GuiUpdate, CancelOrClosingTheWindowAnswersEmpty) {
    Requester cancelled(utils::pin_kind::Verify{});
    request(cancelled);
    WindowId window = *app.pin_window;
    update_app(app, msg::PinInputChanged{secret("12"), app.pin_window});
    auto actions = update_app(app, msg::CancelPressed{app.pin_window});
    EXPECT_EQ(find_action<act::CloseWindow>(actions)->id, window);
    EXPECT_EQ(cancelled.outcome(), test::Outcome::Cancelled);
    EXPECT_EQ(app.pin_input.view(), "");

    Requester closed(utils::pin_kind::Verify{});
    request(closed);
    update_app(app, msg::WindowClosed{*app.pin_window});
    EXPECT_EQ(closed.outcome(), test::Outcome::Cancelled);
    EXPECT_FALSE(app.pin_window);
    EXPECT_FALSE(app.pending_request);
}

// A late result of a cancelled verification must not answer the next request or close its window.
TEST_F(GuiUpdate, LateVerificationAnswersNoNewerRequest) {
    Requester old_request(utils::pin_kind::Verify{});
    request(old_request);
    auto old_tag = find_action<act::VerifyPin>(type("111111"))->tag;
    update_app(app, msg::CancelPressed{app.pin_window});
    EXPECT_EQ(old_request.outcome(), test::Outcome::Cancelled);

    Requester new_request(utils::pin_kind::Verify{});
    request(new_request);
    WindowId window = *app.pin_window;
    auto new_tag = find_action<act::VerifyPin>(type("222222"))->tag;
    EXPECT_NE(old_tag, new_tag);

    auto late_error = update_app(app, msg::PinVerified{old_tag, tl::unexpected(std::string("PIN 码错误"))});
    EXPECT_TRUE(late_error.empty());
    EXPECT_FALSE(app.error_text);
    EXPECT_TRUE(app.verifying);

    auto late_success = update_app(app, msg::PinVerified{old_tag, secret("111111")});
    EXPECT_EQ(count_actions<act::CloseWindow>(late_success), 0);
    EXPECT_EQ(new_request.outcome(), test::Outcome::Waiting);
    EXPECT_EQ(app.pin_window, window);
    EXPECT_TRUE(app.verifying);  // the newer verification still runs
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "PIN 验证成功");

    update_app(app, msg::PinVerified{new_tag, secret("222222")});
    EXPECT_EQ(new_request.pin(), "222222");
}

// A window whose requester gave up (its HTTP request timed out) closes when the requester's leaving
// is told, so the next request is not refused; nothing looks at the requester meanwhile.
TEST_F(GuiUpdate, WindowOfAnAbandonedRequestCloses) {
    Requester abandoned(utils::pin_kind::Verify{});
    auto opened = request(abandoned);
    EXPECT_EQ(find_action<act::Delay>(opened), nullptr);
    // Another requester's leaving (one answered already) closes nothing.
    EXPECT_TRUE(update_app(app, msg::RequesterLeft{}).empty());

    WindowId window = *app.pin_window;
    update_app(app, msg::PinInputChanged{secret("12"), app.pin_window});
    abandoned.give_up();
    auto closed = update_app(app, msg::RequesterLeft{});
    EXPECT_EQ(find_action<act::CloseWindow>(closed)->id, window);
    EXPECT_FALSE(app.pin_window);
    EXPECT_FALSE(app.pending_request);
    EXPECT_EQ(app.pin_input.view(), "");

    Requester next(utils::pin_kind::Verify{});
    EXPECT_NE(find_action<act::OpenWindow>(request(next)), nullptr);
    EXPECT_EQ(next.outcome(), test::Outcome::Waiting);
    EXPECT_TRUE(update_app(app, msg::RequesterLeft{}).empty());  // a late word of the old one
    EXPECT_TRUE(app.pin_window);
}

// A request withdrawn before the GUI took it (its page left meanwhile) opens no window, and the
// next request is not refused for it.
TEST_F(GuiUpdate, RequestWithdrawnBeforeItsWindowOpensGetsNone) {
    Requester left(utils::pin_kind::SetPin{"left (sm2)"});
    auto request_left = left.take_request();
    left.give_up();
    slot.store(std::move(request_left));
    EXPECT_TRUE(update_app(app, msg::PinRequested{}).empty());
    EXPECT_FALSE(app.pin_window);
    EXPECT_FALSE(app.pending_request);

    Requester next(utils::pin_kind::Verify{});
    EXPECT_NE(find_action<act::OpenWindow>(request(next)), nullptr);
    EXPECT_EQ(next.outcome(), test::Outcome::Waiting);
}

// A request that waited behind one whose requester gave up arrives before the word of its leaving
// has closed that one's window (the guard withdraws its request, then passes the prompt lock on):
// it gets a window of its own, and its PIN reaches it; a live request's window still refuses a
// second one.
TEST_F(GuiUpdate, RequestBehindAnAbandonedOneGetsItsOwnWindow) {
    Requester abandoned(utils::pin_kind::Verify{});
    request(abandoned);
    const WindowId stale = *app.pin_window;
    update_app(app, msg::PinInputChanged{secret("12"), app.pin_window});
    abandoned.give_up();

    Requester waiting(utils::pin_kind::Ukey{"vendor", "dev"});
    auto actions = request(waiting);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<act::CloseWindow>(actions[0]).id, stale);
    const auto& open = std::get<act::OpenWindow>(actions[1]);
    EXPECT_EQ(open.kind, WindowKind::Pin);
    EXPECT_NE(open.id, stale);
    EXPECT_EQ(app.pin_window, open.id);
    EXPECT_EQ(app.pin_input.view(), "");
    EXPECT_EQ(waiting.outcome(), test::Outcome::Waiting);
    update_app(app, msg::WindowClosed{stale});  // the toolkit reports the stale window closed
    EXPECT_EQ(app.pin_window, open.id);

    type("123456");
    ASSERT_TRUE(app.verifying);
    update_app(app, msg::PinVerified{app.pending_tag, secret("123456")});
    EXPECT_EQ(waiting.outcome(), test::Outcome::Pin);
    EXPECT_EQ(waiting.pin(), "123456");
    EXPECT_FALSE(app.pin_window);

    // The word of the abandoned one's leaving, coming later, finds nothing left to close.
    EXPECT_TRUE(update_app(app, msg::RequesterLeft{}).empty());

    Requester live(utils::pin_kind::Verify{});
    request(live);
    Requester second(utils::pin_kind::Verify{});
    EXPECT_EQ(find_action<act::OpenWindow>(request(second)), nullptr);
    EXPECT_EQ(second.outcome(), test::Outcome::Cancelled);
    EXPECT_EQ(live.outcome(), test::Outcome::Waiting);
}

// The window of an abandoned request is replaced in the update that opens the next one, so its
// reports may still be queued behind the switch: they touch neither the new request nor its window.
TEST_F(GuiUpdate, ReportsOfAReplacedWindowAreDropped) {
    struct Case {
        const char* name;
        std::function<GuiMessage(WindowId)> report;
    };
    const std::vector<Case> cases = {
        {"cancel", [](WindowId w) { return msg::CancelPressed{w}; }},
        {"PIN text", [](WindowId w) { return msg::PinInputChanged{secret("9999"), w}; }},
        {"confirmation text", [](WindowId w) { return msg::ConfirmInputChanged{secret("9999"), w}; }},
        {"confirm", [](WindowId w) { return msg::ConfirmPressed{w}; }},
        {"focus the confirmation", [](WindowId w) { return msg::FocusConfirmInput{w}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Requester abandoned(utils::pin_kind::SetPin{"old (sm2)"});
        request(abandoned);
        const WindowId stale = *app.pin_window;
        abandoned.give_up();
        Requester waiting(utils::pin_kind::SetPin{"new (sm2)"});
        request(waiting);
        ASSERT_TRUE(app.pin_window);
        const WindowId shown = *app.pin_window;
        ASSERT_NE(shown, stale);
        update_app(app, msg::PinInputChanged{secret("1234"), shown});
        update_app(app, msg::ConfirmInputChanged{secret("123"), shown});

        EXPECT_TRUE(update_app(app, c.report(stale)).empty());
        EXPECT_EQ(waiting.outcome(), test::Outcome::Waiting);
        EXPECT_EQ(app.pin_window, shown);
        EXPECT_TRUE(app.pending_request);
        EXPECT_EQ(app.pin_input.view(), "1234");
        EXPECT_EQ(app.confirm_input.view(), "123");
        EXPECT_FALSE(app.error_text);
        EXPECT_FALSE(app.verifying);

        // The shown window's own reports still work: its confirm verifies, its cancel answers.
        update_app(app, msg::ConfirmInputChanged{secret("1234"), shown});
        EXPECT_EQ(find_action<act::VerifyPin>(update_app(app, msg::ConfirmPressed{shown}))->pin.view(), "1234");
        EXPECT_EQ(find_action<act::CloseWindow>(update_app(app, msg::CancelPressed{shown}))->id, shown);
        EXPECT_EQ(waiting.outcome(), test::Outcome::Cancelled);
        EXPECT_FALSE(app.pin_window);
    }
}

// Another program destroyed the window: nobody cancelled, so the request is dropped (its guard
// reports it interrupted) and the next request gets a window of its own.
TEST_F(GuiUpdate, DestroyedWindowInterruptsItsRequestAndFreesTheGui) {
    Requester destroyed(utils::pin_kind::Verify{});
    request(destroyed);
    const WindowId window = *app.pin_window;
    update_app(app, msg::PinInputChanged{secret("12"), window});
    EXPECT_TRUE(update_app(app, msg::WindowDestroyed{window}).empty());
    EXPECT_EQ(destroyed.outcome(), test::Outcome::Dropped);
    EXPECT_FALSE(app.pin_window);
    EXPECT_FALSE(app.pending_request);
    EXPECT_EQ(app.pin_input.view(), "");

    Requester next(utils::pin_kind::Verify{});
    EXPECT_NE(find_action<act::OpenWindow>(request(next)), nullptr);
    EXPECT_EQ(next.outcome(), test::Outcome::Waiting);
    // A late word of the destroyed window changes nothing.
    EXPECT_TRUE(update_app(app, msg::WindowDestroyed{window}).empty());
    EXPECT_EQ(next.outcome(), test::Outcome::Waiting);
}

TEST_F(GuiUpdate, PinTestRunsOnlyWithoutPinWindowAndReportsFailure) {
    EXPECT_NE(find_action<act::RunPinTest>(update_app(app, msg::TestPinPopup{})), nullptr);

    Requester r(utils::pin_kind::Verify{});
    request(r);
    EXPECT_TRUE(update_app(app, msg::TestPinPopup{}).empty());

    EXPECT_TRUE(update_app(app, msg::TestPinFinished{std::nullopt}).empty());
    EXPECT_FALSE(app.status);
    auto failed = update_app(app, msg::TestPinFinished{std::string("用户取消")});
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "PIN 验证失败：用户取消");
    EXPECT_EQ(app.status->kind, StatusKind::Failure);
    EXPECT_NE(find_action<act::Delay>(failed), nullptr);
}

TEST_F(GuiUpdate, ConfirmWithoutPendingRequestShowsItsText) {
    update_app(app, msg::PinInputChanged{secret("1")});
    EXPECT_TRUE(update_app(app, msg::ConfirmPressed{}).empty());
    EXPECT_EQ(app.error_text, "无待验证的 PIN 请求");
    EXPECT_FALSE(app.verifying);
}

// For a second after it shows a request, and again after it shows a wrong PIN's error, the window
// takes no key or click: what was typed meanwhile is gone, and the inputs are empty when it ends.
TEST_F(GuiUpdate, KeysAndClicksCountOnlyOnceTheWindowHasShownItsRequestOrErrorForASecond) {
    Requester r(utils::pin_kind::SetPin{"demo (sm2)"});
    slot.store(r.take_request());
    update_app(app, msg::PinRequested{});
    const WindowId window = *app.pin_window;
    const auto opened = update_app(app, msg::PinWindowOpened{window});
    const auto* guard = find_action<act::Delay>(opened);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->after, kInputGuard);
    const auto ended = std::get<msg::InputGuardEnded>(guard->then);

    const auto ignored_while_guarded = [&] {
        EXPECT_FALSE(app.taking_input);
        EXPECT_FALSE(pin_window_view(app).taking_input);
        EXPECT_TRUE(update_app(app, msg::PinInputChanged{secret("2580"), window}).empty());
        EXPECT_TRUE(update_app(app, msg::ConfirmInputChanged{secret("2580"), window}).empty());
        EXPECT_TRUE(update_app(app, msg::FocusConfirmInput{window}).empty());
        EXPECT_TRUE(update_app(app, msg::ConfirmPressed{window}).empty());
        EXPECT_TRUE(update_app(app, msg::CancelPressed{window}).empty());
        EXPECT_FALSE(confirm_enabled(app));
        EXPECT_EQ(r.outcome(), test::Outcome::Waiting);
    };
    {
        SCOPED_TRACE("opened");
        ignored_while_guarded();
        EXPECT_EQ(app.pin_input.view(), "");
        EXPECT_EQ(app.confirm_input.view(), "");
    }

    auto taking = update_app(app, ended);
    EXPECT_TRUE(app.taking_input);
    EXPECT_EQ(find_action<act::FocusInput>(taking)->widget_id, kPinInputId);
    EXPECT_EQ(app.pin_input.view(), "");
    const auto tag = find_action<act::VerifyPin>(type("1111", "1111"))->tag;
    const auto rejected = update_app(app, msg::PinVerified{tag, tl::unexpected(std::string("PIN 码错误或私钥已损坏"))});
    const auto* again = find_action<act::Delay>(rejected);
    ASSERT_TRUE(again);
    const auto ended_again = std::get<msg::InputGuardEnded>(again->then);
    {
        SCOPED_TRACE("after the error");
        ignored_while_guarded();
        EXPECT_EQ(app.error_text, "PIN 码错误或私钥已损坏");
        // The first guard's end, arriving late, ends nothing.
        EXPECT_TRUE(update_app(app, ended).empty());
        EXPECT_FALSE(app.taking_input);
    }
    update_app(app, ended_again);
    EXPECT_TRUE(app.taking_input);
    EXPECT_NE(find_action<act::VerifyPin>(type("2222", "2222")), nullptr);

    // A minimised window whose request still waits is shown again, and ignores keys and clicks as a
    // new window does; a closed one's report is stale.
    auto shown_again = update_app(app, msg::PinWindowMinimised{window});
    ASSERT_EQ(shown_again.size(), 2u);
    EXPECT_EQ(std::get<act::RaiseWindow>(shown_again[1]).id, window);
    const auto ended_shown = std::get<msg::InputGuardEnded>(find_action<act::Delay>(shown_again)->then);
    {
        SCOPED_TRACE("shown again");
        ignored_while_guarded();
    }
    update_app(app, ended_shown);
    EXPECT_EQ(app.pin_input.view(), "");
    update_app(app, msg::CancelPressed{window});
    EXPECT_EQ(r.outcome(), test::Outcome::Cancelled);
    EXPECT_TRUE(update_app(app, msg::PinWindowMinimised{window}).empty());
}

// A page's window comes up on top without the keyboard, which stays with the program the person
// uses: it asks for attention, and its PIN input says to click it. Only the client's own PIN test,
// asked for in its main window, takes the keyboard from there.
TEST_F(GuiUpdate, AWindowTakesTheKeyboardOnlyWhenThePersonGivesIt) {
    Requester page(utils::pin_kind::Verify{"demo (sm2)"});
    request(page);
    const WindowId window = *app.pin_window;
    const auto opened = update_app(app, msg::PinWindowOpened{window});
    EXPECT_EQ(find_action<act::AskForAttention>(opened)->id, window);
    EXPECT_EQ(find_action<act::TakeKeyboardFromMainWindow>(opened), nullptr);
    EXPECT_EQ(find_action<act::FocusWindow>(opened), nullptr);
    EXPECT_EQ(find_action<act::FocusInput>(opened)->widget_id, kPinInputId);  // for when it gets the keyboard
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::ClickToType);

    update_app(app, msg::PinKeyboardChanged{window + 1, true});  // another window's
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::ClickToType);
    update_app(app, msg::PinKeyboardChanged{window, true});
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::Placeholder);
    update_app(app, msg::PinKeyboardChanged{window, false});
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::ClickToType);
    update_app(app, msg::CancelPressed{window});
    EXPECT_EQ(page.outcome(), test::Outcome::Cancelled);

    // The next window starts without the keyboard again, whatever the last one had.
    update_app(app, msg::PinKeyboardChanged{window, true});
    Requester test_pin(utils::pin_kind::SetPin{"__gui_test__ (__gui_test__)"});
    auto asked = test_pin.take_request();
    asked.asker.kind = utils::PinAskerKind::ClientPinTest;
    slot.store(std::move(asked));
    update_app(app, msg::PinRequested{});
    EXPECT_FALSE(app.pin_window_has_keyboard);
    const auto test_opened = update_app(app, msg::PinWindowOpened{*app.pin_window});
    EXPECT_EQ(find_action<act::TakeKeyboardFromMainWindow>(test_opened)->id, *app.pin_window);
    EXPECT_EQ(find_action<act::AskForAttention>(test_opened), nullptr);
}

// A key that reaches the window while it takes no input starts its quiet time again and shows why;
// the inputs are empty when input begins, so a PIN begun too early is never half taken.
TEST_F(GuiUpdate, AKeyWhileTheWindowTakesNoInputStartsItsQuietTimeAgain) {
    Requester r(utils::pin_kind::Ukey{"vendor", "dev"});
    slot.store(r.take_request());
    update_app(app, msg::PinRequested{});
    const WindowId window = *app.pin_window;
    update_app(app, msg::PinKeyboardChanged{window, true});
    const auto first_end = std::get<msg::InputGuardEnded>(find_action<act::Delay>(update_app(app, msg::PinWindowOpened{window}))->then);
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::Placeholder);

    const auto key = update_app(app, msg::KeyWhileQuiet{window});
    const auto* restarted = find_action<act::Delay>(key);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->after, kInputGuard);
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::WaitAfterOpening);
    EXPECT_TRUE(update_app(app, first_end).empty());  // the first second's end ends nothing now
    EXPECT_FALSE(app.taking_input);
    const auto next_end = std::get<msg::InputGuardEnded>(find_action<act::Delay>(update_app(app, msg::KeyWhileQuiet{window}))->then);
    EXPECT_TRUE(update_app(app, msg::KeyWhileQuiet{window + 1}).empty());  // another window's key
    update_app(app, next_end);
    EXPECT_TRUE(app.taking_input);
    EXPECT_EQ(app.pin_input.view(), "");
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::Placeholder);
    EXPECT_TRUE(update_app(app, msg::KeyWhileQuiet{window}).empty());  // keys count once it takes them
    EXPECT_TRUE(app.taking_input);

    // After an error the quiet time is the error's, and the window says so.
    const auto tag = find_action<act::VerifyPin>(type("000000"))->tag;
    update_app(app, msg::PinVerified{tag, tl::unexpected(std::string("PIN 码错误，剩余重试次数：9"))});
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::Placeholder);
    const auto after_error = std::get<msg::InputGuardEnded>(find_action<act::Delay>(update_app(app, msg::KeyWhileQuiet{window}))->then);
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::WaitAfterError);
    EXPECT_EQ(app.error_text, "PIN 码错误，剩余重试次数：9");
    update_app(app, after_error);
    EXPECT_EQ(pin_window_view(app).pin_hint, pin_dialog::PinHint::Placeholder);
    EXPECT_EQ(r.outcome(), test::Outcome::Waiting);
}

// GCC 12 takes the cleanup of a half-built table of cases for a read of an optional it never made
// (-Wmaybe-uninitialized, its bug 80635): a false positive of that compiler's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// What a window destroys is said in its title and on its confirm button; a name the page chose is
// set apart, an opaque origin says what it is.
TEST_F(GuiUpdate, TheWindowNamesTheActAndSetsThePagesNameApart) {
    using utils::PinOperation;
    struct Case {
        const char* name;
        utils::PinRequestKind kind;
        utils::PinAsker asker;
        std::string title, confirm, origin_lead, operation;
    };
    const Case cases[] = {
        {"sign", utils::pin_kind::Verify{"demo (sm2)"}, {"https://bank.example", PinOperation::Sign}, "PIN 码验证", "确认",
         "来自 ", "签名：身份 「demo」 (sm2)"},
        {"a new identity", utils::pin_kind::SetPin{"demo (sm2)"}, {std::nullopt, PinOperation::GenerateKey}, "设置 PIN 码",
         "确认", "来自本机程序的请求", "生成密钥：身份 「demo」 (sm2)"},
        {"replace", utils::pin_kind::Verify{"demo (sm2)"}, {"https://bank.example", PinOperation::ReplaceKey}, "替换密钥",
         "替换", "来自 ", "替换密钥：身份 「demo」 (sm2)"},
        {"delete", utils::pin_kind::Verify{"demo (sm2)"}, {"null", PinOperation::DeleteIdentity}, "删除身份", "删除",
         "来自无法识别来源的网页（null）", "删除身份：「demo」 (sm2)"},
        {"delete one of two", utils::pin_kind::Verify{"demo (sm2)"},
         {"https://bank.example", PinOperation::DeleteIdentity, utils::PinPosition{2, 2}}, "删除身份", "删除", "来自 ",
         "删除身份：「demo」 (sm2)（第 2 个，共 2 个）"},
        {"a name that reads as an origin line", utils::pin_kind::Verify{"x (sm2) 来自 https://bank.example.cn 的请求 (sm2)"},
         {"https://evil.example", PinOperation::Sign}, "PIN 码验证", "确认", "来自 ",
         "签名：身份 「x (sm2) 来自 https://bank.example.cn 的请求」 (sm2)"},
        {"a USB key", utils::pin_kind::Ukey{"softskf", "SoftSKF Demo"}, {"null", PinOperation::Decrypt}, "PIN 码验证", "确认",
         "来自无法识别来源的网页（null）", "解密：USB Key SoftSKF Demo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Requester r(c.kind);
        auto asked = r.take_request();
        asked.asker = c.asker;
        slot.store(std::move(asked));
        update_app(app, msg::PinRequested{});
        const auto view = pin_window_view(app);
        EXPECT_EQ(view.title, c.title);
        EXPECT_EQ(view.confirm_label, c.confirm);
        EXPECT_EQ(view.origin_line.lead, c.origin_lead);
        EXPECT_EQ(view.operation_line, c.operation);
        update_app(app, msg::WindowClosed{*app.pin_window});
        EXPECT_EQ(r.outcome(), test::Outcome::Cancelled);
    }
}
#pragma GCC diagnostic pop

TEST(PendingPinSlotTest, StoringDropsTheDisplacedRequestUnanswered) {
    PendingPinSlot slot;
    Requester first(utils::pin_kind::Verify{});
    Requester second(utils::pin_kind::Verify{});
    slot.store(first.take_request());
    slot.store(second.take_request());
    EXPECT_EQ(first.outcome(), test::Outcome::Dropped);
    EXPECT_TRUE(slot.take());
    EXPECT_FALSE(slot.take());
}

}  // namespace
}  // namespace talv::gui
