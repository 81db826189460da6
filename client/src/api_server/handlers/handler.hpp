#pragma once
// What every route handler gets: the router state (the link state, the PIN state and the
// application state) and its extracted input.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_server/pin_guard.hpp"
#include "api_server/response.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "services/ws_client/request.hpp"
#include "state/pin_scope.hpp"
#include "state/pin_state.hpp"

namespace talv::api_server::handlers {

// Shared references: a handler abandoned at its time limit still owns what it uses.
struct RouterState {
    std::shared_ptr<services::ws_client::LinkState> link;
    std::shared_ptr<state::PinState> pins;
    std::shared_ptr<services::ws_client::AppState> app;
    // each operation a USB-key route sends
    std::uint64_t sidecar_limit_secs = services::ws_client::kSidecarOperationLimitSecs;
    // The Origin header of the request being handled, exactly as sent; none when it sent none. It
    // chooses whose PINs the request may use and is named in its PIN window.
    std::optional<std::string> origin;
    // When the route's time limit ends the request being handled; max while none applies.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The scope of the request's PINs: a view of its origin, valid while `shared` is. An origin of
// several values keeps nothing, as the opaque origin "null" does.
state::PinScope pin_scope(const RouterState& shared);

template <typename Input>
using InputHandler = boost::asio::awaitable<ApiResult> (*)(RouterState shared, Input input);
using PlainHandler = boost::asio::awaitable<ApiResult> (*)(RouterState shared);

// A PIN guard's refusal as the caller sees it: UNAUTHORIZED with the guard's text, or
// DEVICE_NOT_FOUND when the USB key was pulled out.
ApiError guard_refusal(const PinGuardError& error);

}  // namespace talv::api_server::handlers
