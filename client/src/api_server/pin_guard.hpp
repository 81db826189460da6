#pragma once
// The PIN guards in front of every route that uses a private key. The soft guard makes sure the
// PIN cache holds the identity's PIN; the UKey guard makes sure the sidecar accepted the user PIN
// of that USB key. Both ask the user through the PIN request channel, one prompt at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "codec/secret.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "state/pin_scope.hpp"
#include "state/pin_state.hpp"
#include "utils/pin_channel.hpp"

namespace talv::api_server {

// Why a guard let no PIN through: the user cancelled the window ("用户取消"), the request was
// dropped or withdrawn ("PIN 验证中断"), or the USB key asked for was pulled out ("设备不存在").
// The handlers map it to their own error.
enum class PinGuardErrorKind { Cancelled, Interrupted, DeviceGone };
struct PinGuardError {
    PinGuardErrorKind kind;
    std::string message;
};

// The guards below hold the prompt lock of `pins` from the decision to ask until the answer is
// handled, so at most one PIN request is outstanding, and keep soft PINs in its cache. Sites take
// the lock in turns: when it is freed, the site (scheme and registrable domain, whatever the
// subdomain or port) that has waited longest since its last turn goes next (requests without an
// Origin are one party, the GUI's PIN test, which takes it too, another); one site's requests keep
// their order. A window the person cancels or closes answers the site's requests waiting for the
// lock at that moment as well.
//
// They ask on behalf of `scope`, whose origin they view: the request that holds it outlives them.
// `deadline` is when the request's time limit ends it (max: never): with less than a second left
// when its turn comes, a request is shown no window, passes its turn on and waits for its limit,
// since nobody could answer a window in that time (it takes no key for its first second).

// The PIN of (name, alg) for the scope: the one cached there, else the one the user types into a
// window that names the scope's origin, `operation` and the identity; that one is cached for the
// scope unless the scope keeps nothing. Cancelled "用户取消" when the user cancels (this window, or
// another of the same site while this request waited for its turn), Interrupted
// "PIN 验证中断" when the request is dropped or is too late for a window. If the request's time limit
// ends the wait, the pending PIN request is withdrawn and the lock released.
boost::asio::awaitable<tl::expected<codec::SecretString, PinGuardError>> obtain_pin(
    state::PinState& pins, std::string name, std::string alg, std::optional<std::string> sealed_key,
    state::PinScope scope, utils::PinOperation operation, std::optional<utils::PinPosition> position = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A soft PIN the guard let through and, when the user typed it just now, the private key the window's
// verifier opened with it; none for a PIN from the cache or a new identity's.
struct GuardedPin {
    codec::SecretString pin;
    std::optional<codec::SecretString> opened_key;
};

// obtain_pin that also hands on the key the window's verifier opened, so that a caller who needs the
// key derives it once.
boost::asio::awaitable<tl::expected<GuardedPin, PinGuardError>> obtain_pin_and_key(
    state::PinState& pins, std::string name, std::string alg, std::optional<std::string> sealed_key,
    state::PinScope scope, utils::PinOperation operation, std::optional<utils::PinPosition> position = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// obtain_pin without handing the PIN out: success once the PIN of (name, alg) is known for the scope.
// `position` tells the window which of several identities a request asks for this is.
boost::asio::awaitable<tl::expected<void, PinGuardError>> ensure_pin(
    state::PinState& pins, std::string name, std::string alg, std::optional<std::string> sealed_key,
    state::PinScope scope, utils::PinOperation operation = utils::PinOperation::Read,
    std::optional<utils::PinPosition> position = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Success once the sidecar accepted the user PIN of `device` for the scope (kept per device and
// scope until cleared; never kept for a scope that keeps nothing). Errors as ensure_pin's, and
// DeviceGone "设备不存在" when the key leaves the device list after the call and before the user
// answers: its pending PIN request is withdrawn then.
boost::asio::awaitable<tl::expected<void, PinGuardError>> guard_with_pin(
    services::ws_client::LinkState& link, state::PinState& pins, std::shared_ptr<services::ws_client::AppState> app,
    services::ws_client::DeviceKey device, state::PinScope scope,
    utils::PinOperation operation = utils::PinOperation::Read,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The soft verifier: trims the PIN, refuses an empty one ("PIN 码不能为空"), accepts any PIN for
// a new identity (no or empty sealed key), else opens the sealed key with it and reports that
// operation's own text; hands out the key it opened (none for a new identity). CPU-heavy: for a
// blocking thread.
tl::expected<std::optional<codec::SecretString>, std::string> open_with_soft_pin(
    const std::optional<std::string>& sealed_key, std::string_view pin);

// The UKey verifier: trims the PIN, refuses an empty one, then blocks its thread until the
// sidecar answers verify_pin through `runtime`. Never call it on a thread of that runtime.
tl::expected<void, std::string> verify_ukey_pin(const boost::asio::any_io_executor& runtime,
                                                std::shared_ptr<services::ws_client::AppState> app, const std::string& vendor,
                                                const std::string& device_name, std::string_view pin);

// Leading and trailing white space removed (Unicode white space for UTF-8 text).
std::string_view trim_pin(std::string_view pin);

}  // namespace talv::api_server
