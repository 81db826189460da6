#pragma once
// The PIN window's work off the GUI thread: the verifier run on a typed PIN, and the main window's
// PIN test.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "state/pin_state.hpp"
#include "utils/pin_channel.hpp"

namespace talv::pin_dialog {

// Runs `verifier` on `pin` on the calling (blocking) thread: the PIN as typed when it passes, the
// verifier's text when it fails, "PIN 验证执行失败" when the verifier itself breaks down.
tl::expected<codec::SecretString, std::string> run_pin_verification(const utils::PinVerifier& verifier,
                                                                   codec::SecretString pin);

// The main window's PIN test, in a scope of its own that keeps nothing: forgets the UKey
// verifications of every origin, then asks for the PIN of the selected UKey, or sets one for the
// test identity when no UKey is selected. Nothing on success, else the guard's error text
// ("用户取消", "PIN 验证中断").
boost::asio::awaitable<std::optional<std::string>> ask_gui_for_pin(std::shared_ptr<services::ws_client::LinkState> link,
                                                                   std::shared_ptr<state::PinState> pins,
                                                                   std::shared_ptr<services::ws_client::AppState> app);

}  // namespace talv::pin_dialog
