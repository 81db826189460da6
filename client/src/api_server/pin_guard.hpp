#pragma once
// The PIN guards in front of every route that uses a private key. The soft guard makes sure the
// PIN cache holds the identity's PIN; the UKey guard makes sure the sidecar accepted the user PIN
// of that USB key. Both ask the user through the PIN request channel, one prompt at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "async/async_mutex.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::api_server {

// Why a guard let no PIN through: the user cancelled the window ("用户取消"), or the request
// was dropped or withdrawn ("PIN 验证中断"). The handlers map it to their own error.
enum class PinGuardErrorKind { Cancelled, Interrupted };
struct PinGuardError {
    PinGuardErrorKind kind;
    std::string message;
};

// The process's prompt lock: held from the decision to ask until the answer is handled, so at
// most one PIN request is outstanding. The GUI's PIN test takes it too.
async::AsyncMutex& pin_prompt_lock();

// Success once the cache holds a PIN for (name, alg). Cancelled "用户取消" when the user cancels,
// Interrupted "PIN 验证中断" when the request is dropped. If the request's time limit ends the wait,
// the pending PIN request is withdrawn and the lock released.
boost::asio::awaitable<tl::expected<void, PinGuardError>> ensure_pin(services::ws_client::LinkState& link, std::string name,
                                                                std::string alg, std::optional<std::string> sealed_key);

// Success once the sidecar accepted the user PIN of `device` (kept per device until cleared).
// Errors as ensure_pin's.
boost::asio::awaitable<tl::expected<void, PinGuardError>> guard_with_pin(
    services::ws_client::LinkState& link, std::shared_ptr<services::ws_client::AppState> app,
    services::ws_client::DeviceKey device);

// The soft verifier: trims the PIN, refuses an empty one ("PIN 码不能为空"), accepts any PIN for
// a new identity (no or empty sealed key), else opens the sealed key with it and reports that
// operation's own text. CPU-heavy: for a blocking thread.
tl::expected<void, std::string> verify_soft_pin(const std::optional<std::string>& sealed_key, std::string_view pin);

// The UKey verifier: trims the PIN, refuses an empty one, then blocks its thread until the
// sidecar answers verify_pin through `runtime`. Never call it on a thread of that runtime.
tl::expected<void, std::string> verify_ukey_pin(const boost::asio::any_io_executor& runtime,
                                                std::shared_ptr<services::ws_client::AppState> app, const std::string& vendor,
                                                const std::string& device_name, std::string_view pin);

// Leading and trailing white space removed (Unicode white space for UTF-8 text).
std::string_view trim_pin(std::string_view pin);

}  // namespace talv::api_server
