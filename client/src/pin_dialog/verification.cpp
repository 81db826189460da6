#include "pin_dialog/verification.hpp"

#include "api_server/pin_guard.hpp"
#include "state/pin_cache.hpp"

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
                                                                   std::shared_ptr<services::ws_client::AppState> app) {
    constexpr const char* kTestIdentity = "__gui_test__";
    // Whatever follows, every UKey route has to ask again.
    services::ws_client::clear_all_ukey_pin_verified(*link);
    auto devices = services::ws_client::read_device_state(*link);
    tl::expected<void, api_server::PinGuardError> guarded;
    if (devices.selected_device) {
        guarded = co_await api_server::guard_with_pin(*link, std::move(app), *devices.selected_device);
    } else {
        // The test identity's PIN is forgotten first, so the test always asks.
        state::remove_cached_pin(*link, kTestIdentity, kTestIdentity);
        guarded = co_await api_server::ensure_pin(*link, kTestIdentity, kTestIdentity, std::nullopt);
    }
    if (guarded) co_return std::nullopt;
    co_return guarded.error().message;
}

}  // namespace talv::pin_dialog
