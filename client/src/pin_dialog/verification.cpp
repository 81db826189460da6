#include "pin_dialog/verification.hpp"

#include "pin_dialog/pin_guards_link.hpp"

namespace talv::pin_dialog {

tl::expected<utils::SecretString, std::string> run_pin_verification(const gui::PinVerifier& verifier,
                                                                   utils::SecretString pin) {
    try {
        if (!verifier) return tl::unexpected(std::string("PIN 验证执行失败"));
        auto verdict = verifier(pin.view());
        if (!verdict) return tl::unexpected(std::move(verdict.error()));
        return pin;
    } catch (...) {
        return tl::unexpected(std::string("PIN 验证执行失败"));
    }
}

boost::asio::awaitable<std::optional<std::string>> ask_gui_for_pin(std::shared_ptr<gui::LinkState> link,
                                                                   std::shared_ptr<gui::AppState> app) {
    constexpr const char* kTestIdentity = "__gui_test__";
    // Whatever follows, the next UKey route has to ask again.
    clear_all_ukey_verifications(*link);
    auto devices = services::ws_client::read_device_state(*link);
    if (devices.selected_device) co_return co_await guard_ukey_pin(link, app, *devices.selected_device);
    co_await forget_cached_pin(*link, kTestIdentity, kTestIdentity);
    co_return co_await ensure_soft_pin(link, kTestIdentity, kTestIdentity);
}

}  // namespace talv::pin_dialog
