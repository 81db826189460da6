#include "pin_dialog/verification.hpp"

#include "api_server/pin_guard.hpp"

namespace talv::pin_dialog {

tl::expected<codec::SecretString, std::string> run_pin_verification(const utils::PinVerifier& verifier,
                                                                   codec::SecretString pin) {
    try {
        if (!verifier) return tl::unexpected(std::string("PIN 验证执行失败"));
        auto verdict = verifier(pin.view());
        if (!verdict) return tl::unexpected(std::move(verdict.error()));
        return pin;
    } catch (...) {
        return tl::unexpected(std::string("PIN 验证执行失败"));
    }
}

boost::asio::awaitable<std::optional<std::string>> ask_gui_for_pin(std::shared_ptr<services::ws_client::LinkState> link,
                                                                   std::shared_ptr<state::PinState> pins,
                                                                   std::shared_ptr<services::ws_client::AppState> app) {
    constexpr const char* kTestIdentity = "__gui_test__";
    // The client asks for itself: whatever is typed is kept for nobody, so the test always asks and
    // no route passes on what the test verified.
    const auto scope = state::PinScope::client_test();
    // Whatever follows, every UKey route of every origin has to ask again.
    link->ukey_pin_verified.clear();
    auto devices = services::ws_client::read_device_state(*link);
    tl::expected<void, api_server::PinGuardError> guarded;
    if (devices.selected_device) {
        guarded = co_await api_server::guard_with_pin(*link, *pins, std::move(app), *devices.selected_device, scope);
    } else {
        guarded = co_await api_server::ensure_pin(*pins, kTestIdentity, kTestIdentity, std::nullopt, scope);
    }
    if (guarded) co_return std::nullopt;
    co_return guarded.error().message;
}

}  // namespace talv::pin_dialog
